#!/bin/sh
# make_product.sh VARIANT OUT: a copy of the built sample product,
# OUT/Corvalde Sample.app, whose standalone.QPK is made anew from the
# sample's sources with the variant's overrides:
#   plain      none
#   badloc     Localization.xml does not parse
#   bigspace   UIRequiredSpace 18446744073709551615
#   patchcmd   standalone.QPK holds a patch.cmd
#   notes      a notes page (InstallCD\Notes\Notes.html), so the run waits
#              for OK at its end
#   launch     the script ends with launch_on_shutdown of
#              ..\tools\marker.sh (beside the install folder)
#   discwait   after the repack a disc element asks for a volume no disc
#              carries
#   badscript  the script fails validation (a repack without a source)
#   patcher    a patcher: standalone.QPK holds the patch planner's symbol
#              files (make_patch_fixtures.py's) and a patch.cmd; with
#              PATCHER_KEY=KEY.pem the copy's release key is replaced by that
#              test key's public half, so that archives signed with it pass
#   download   the product folder also holds the installer's own download:
#              Installer.mfil with its manifests, for Data/Extra.qpk (3 MiB,
#              fixed bytes) in its stored form, and Installer.tor for the
#              same file (piece 65536, alignment length 16384, the root
#              name ignored, so that it lands where the layer serves it). Set
#              DOWNLOAD_URL (where the stored form is served),
#              DOWNLOAD_WWW (the folder it is written to), DOWNLOAD_ANNOUNCE
#              (the tracker) and DOWNLOAD_SEED (a folder that receives the
#              torrent's files, "Corvalde Sample/Data/Extra.qpk", for a
#              seeder); the defaults lead nowhere. DOWNLOAD_NOTOR=1 leaves
#              Installer.tor out. It has the notes variant's page too, so
#              that the run waits for OK while its download is running.
# BUILD names the build folder (default build/normal); the bundle and
# qpktool come from there.
set -eu
variant=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${BUILD:-$root/build/normal}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
python3 -B "$root/Installer/Sample/make_sample.py" "$root/Installer/Sample" "$stage"
cd_dir="$stage/standalone/InstallCD"
script="$cd_dir/InstallerFileList/InstallerFileList.xml"
# Replaces the closing target of the script with TEXT and the closing tag.
end_script() {
    python3 -B - "$script" "$1" <<'PY'
import sys
path, text = sys.argv[1], sys.argv[2]
body = open(path).read()
body = body.replace('</target>\n</install>', text + '\n</target>\n</install>')
open(path, 'w').write(body)
PY
}
case $variant in
    plain) ;;
    badloc) sed -i 's|</localization>|<broken\n</localization>|' "$cd_dir/Localization.xml" ;;
    bigspace) sed -i 's|</product_data>|UIRequiredSpace                            18446744073709551615\n</product_data>|' \
        "$cd_dir/ProductData.xml" ;;
    patchcmd) printf 'ProductName=Corvalde Sample\r\n' > "$stage/standalone/patch.cmd" ;;
    notes | download)
        mkdir -p "$cd_dir/Notes"
        printf '<html><body><p>Notes of the sample.</p></body></html>\n' > "$cd_dir/Notes/Notes.html" ;;
    launch) end_script '<launch_on_shutdown path="..\tools\marker.sh"/>' ;;
    discwait) end_script '<disc name="Sample Disc 2" with_title="SAMPLE2" with_file="Data2.qpk">
<archive origin="disc" path="Data2.qpk"/>
</disc>' ;;
    badscript) sed -i 's|<repack from="ReadMe.txt" |<repack |' "$script" ;;
    patcher)
        python3 -B - "$root/Tests/Installer/Source/Patch" "$cd_dir" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[1])
import make_patch_fixtures
for name, data in make_patch_fixtures.installer_data().items():
    with open(os.path.join(sys.argv[2], os.path.basename(name)), "wb") as f:
        f.write(data)
PY
        printf 'TargetVersion 1.0.0.16800\r\n' > "$stage/standalone/patch.cmd" ;;
    *) echo "make_product.sh: unknown variant $variant" >&2; exit 64 ;;
esac
mkdir -p "$out"
rm -rf "$out/Corvalde Sample.app"
cp -a "$build/sample/Corvalde Sample.app" "$out/"
rm -f "$out/Corvalde Sample.app/Contents/Resources/standalone.QPK"
"$build/bin/qpktool" create "$out/Corvalde Sample.app/Contents/Resources/standalone.QPK" "$stage/standalone" >/dev/null
if [ "$variant" = patcher ] && [ -n "${PATCHER_KEY:-}" ]; then
    python3 -B - "$out/Corvalde Sample.app/Contents/MacOS/corvalde-installer" "$PATCHER_KEY" \
        "$root/Tests/Source/Packages/Quarry/qpksign.py" <<'PY'
import subprocess, sys
program, key, signer = sys.argv[1:]
modulus, exponent = subprocess.run([sys.executable, "-B", signer, "--pubhex", key], check=True,
                                   capture_output=True, text=True).stdout.split()
# The release key's first bytes; the archive library holds it once.
release = bytes.fromhex("f9caedd4733811f38fa5516e328c37b2")
data = bytearray(open(program, "rb").read())
at = data.find(release)
if at < 0 or data.find(release, at + 1) >= 0 or exponent != "01000100" or len(modulus) != 512:
    sys.exit("make_product.sh: the release key cannot be replaced by " + key)
data[at:at + 256] = bytes.fromhex(modulus)
open(program, "wb").write(data)
PY
fi
if [ "$variant" = download ]; then
    seed=${DOWNLOAD_SEED:-$stage/seed}
    www=${DOWNLOAD_WWW:-$stage/www}
    payload="$seed/Corvalde Sample/Data/Extra.qpk"
    mkdir -p "$(dirname "$payload")" "$www"
    python3 -B - "$payload" <<'PY'
import random, sys
# 3 MiB and a partial piece, the same bytes on every run.
open(sys.argv[1], "wb").write(random.Random(55).randbytes(3 * 1048576 + 5000))
PY
    python3 -B "$root/Tests/Source/Packages/Streaming/make_stored_form.py" --chunk 16384 \
        --location "${DOWNLOAD_URL:-http://127.0.0.1:9/}" --out-server "$www" --out-manifest "$out" "$payload" >/dev/null
    rm -f "$out/Installer.tor"
    if [ "${DOWNLOAD_NOTOR:-0}" != 1 ]; then
        "$build/bin/dltool" torrent make --piece-length 65536 --key "alignment length=16384" --key "ignore root=1" \
            --key "announce=${DOWNLOAD_ANNOUNCE:-http://127.0.0.1:9/announce}" --out "$out/Installer.tor" \
            "$seed/Corvalde Sample" >/dev/null
    fi
fi
