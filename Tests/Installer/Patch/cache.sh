#!/bin/sh
# cache.sh BUILD: the patch-on-demand cache end to end. The patcher product
# is built with a test key in place of the release key, so that the signed
# sources pass the installer's own check. The installer runs hidden with
# optout, reporting to the stand-in launcher on loopback, and must:
#   exit 0, the launcher having logged one finished message (0x8002);
#   write the marker and the three targets, and nothing else below the
#   product (the manifests before and after differ by those alone).
set -u
build=$(cd "${1:-build/normal}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
tools=$root/Tests/Installer/Tools
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export XDG_CONFIG_HOME="$T/cfg" CORVALDE_SHARED_DIR="$T/shared" XDG_RUNTIME_DIR="$T/run" TMPDIR="$T"
mkdir -m 0700 "$T/run"
fail() { echo "cache.sh: $*"; exit 1; }

openssl genrsa -out "$T/k.pem" 2048 2>/dev/null || fail "openssl"
PATCHER_KEY="$T/k.pem" BUILD="$build" sh "$tools/make_product.sh" patcher "$T/p" || fail "make_product"
I="$T/p/Corvalde Sample.app/Contents/MacOS/corvalde-installer"
python3 -B "$root/Tests/Installer/Source/Patch/make_patch_fixtures.py" cache "$T/VN" --key "$T/k.pem" \
    --qpktool "$build/bin/qpktool" || fail "fixtures"
sh "$tools/manifest.sh" "$T/VN" > "$T/before"

python3 -B "$tools/fake_launcher.py" --port-file "$T/PF" --log "$T/L" --serve-for 60 &
launcher=$!
for _ in $(seq 100); do [ -s "$T/PF" ] && break; sleep 0.1; done
[ -s "$T/PF" ] || fail "the launcher did not start"
CORVALDE_UI=terminal "$I" --path "$T/VN/" --optout 'Updates\upd-*-17.qpk' --hiddenProcessing 1 \
    --hiddenPort "$(cat "$T/PF")" </dev/null > "$T/out" 2>&1
status=$?
wait $launcher
[ $status -eq 0 ] || { cat "$T/out"; fail "installer status $status"; }
[ -f "$T/VN/ash-update-17.applied" ] || { cat "$T/out"; fail "no marker"; }
python3 - "$T/L" <<'PY' || fail "launcher frames"
import json, sys
frames = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
finished = [f for f in frames if f['code'] == 0x8002]
assert len(finished) == 1, frames
PY
sh "$tools/manifest.sh" "$T/VN" > "$T/after"
# What the run added: the targets (with their folders) and the marker.
diff "$T/before" "$T/after" | sed -n 's/^> //p' | cut -d' ' -f1 > "$T/added"
diff "$T/before" "$T/after" | grep -q '^<' && { diff "$T/before" "$T/after"; fail "a file changed or went"; }
printf '%s\n' Data/ Data/enUS/ Data/enUS/patch_enUS_17.qpk Data/nxlk/ Data/nxlk/patch_nxlk_17.qpk \
    Data/patch_base_17.qpk ash-update-17.applied | LC_ALL=C sort > "$T/expected"
LC_ALL=C sort "$T/added" | cmp -s - "$T/expected" || { diff "$T/expected" "$T/added"; fail "other changes"; }
for target in Data/patch_base_17.qpk Data/nxlk/patch_nxlk_17.qpk Data/enUS/patch_enUS_17.qpk; do
    "$build/bin/qpktool" verify "$T/VN/$target" > /dev/null || fail "$target does not verify"
done
echo ok
