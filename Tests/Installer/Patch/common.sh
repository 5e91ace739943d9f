# Sourced by the patch checks: a fresh temporary folder with the settings
# store, the product of make_patch_fixtures.py e2e in $T/VN (the files as
# the patches leave them in $T/VN-new), and the patcher product of
# make_product.sh that trusts the test key; $I is its installer. Every run
# uses the terminal front end.
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
T=$(mktemp -d)
export BUILD CORVALDE_UI=terminal XDG_CONFIG_HOME="$T/config" CORVALDE_SHARED_DIR="$T/shared"
trap 'rm -rf "$T"' EXIT
mkdir "$T/tmp"
export TMPDIR="$T/tmp"
umask 022
Q=$BUILD/bin/qpktool

fail() {
    echo "FAIL: $*"
    exit 1
}
openssl genrsa -out "$T/k.pem" 2048 2>/dev/null || fail "openssl"
QPKTOOL=$Q python3 -B "$ROOT/Tests/Installer/Source/Patch/make_patch_fixtures.py" e2e "$T/VN" --key "$T/k.pem" ||
    fail "make_patch_fixtures.py"
PATCHER_KEY=$T/k.pem sh "$ROOT/Tests/Installer/Tools/make_product.sh" patcher "$T/inst" || fail "make_product.sh"
I="$T/inst/Corvalde Sample.app/Contents/MacOS/corvalde-installer"

# One run of the installer on patch list LIST that must exit 0 with no
# error or warning in its message log.
run_patch() {
    "$I" --path "$T/VN/" --patchlist "$1" --errors "$T/m.log" </dev/null > "$T/out" 2>&1
    status=$?
    [ $status -eq 0 ] || { cat "$T/out" "$T/m.log"; fail "status $status"; }
    ! grep -q '^ *\(ERROR\|WARNING\):' "$T/m.log" || { cat "$T/m.log"; fail "the message log holds an error"; }
}

# The sha1 of every file of the product, by relative path.
sums() { (cd "$T/VN" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha1sum); }
sha1() { sha1sum < "$1" | cut -d' ' -f1; }
# The sha1 of archived file NAME of ARCHIVE.
archived_sha1() { "$Q" cat "$1" "$2" | sha1sum | cut -d' ' -f1; }
# The version text of a component file.
component_build() { tr -d ' \n' < "$1" | sed 's|.*<version>\([^<]*\)</version>.*|\1|'; }
