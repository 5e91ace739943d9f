#!/bin/sh
# installer_checks.sh BUILD CHECK: the installer program on the built sample
# product and its variants (Tests/Installer/Tools/make_product.sh), one
# check a run, each in a fresh temporary folder. Every run uses the
# terminal front end, so that a desktop session changes nothing.
set -u
BUILD=$1
CHECK=$2
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
TOOLS=$ROOT/Tests/Installer/Tools
MP="$TOOLS/make_product.sh"
M="$TOOLS/manifest.sh"
T=$(mktemp -d)
export BUILD CORVALDE_UI=terminal XDG_CONFIG_HOME="$T/config" CORVALDE_SHARED_DIR="$T/shared"
trap 'rm -rf "$T"' EXIT
# A private temporary folder of its own: the single-instance lock and the
# temporary data folders of parallel checks never meet.
mkdir "$T/tmp"
export TMPDIR="$T/tmp"
umask 022
TMPD=$("$BUILD/bin/coretool" path temp-items | sed 's/^[a-z-]*=//')
LOGNAME_HTML='Corvalde Sample Install Log.html'

fail() {
    echo "FAIL: $*"
    exit 1
}
# I PRODUCT-FOLDER ARGS...: runs that product's installer.
installer() {
    product=$1
    shift
    "$product/Corvalde Sample.app/Contents/MacOS/corvalde-installer" "$@"
}
temp_folders() { ls "$TMPD" 2>/dev/null | grep -c 'Corvalde Installer Temporary Data - '; }
last_block() { awk '/^====  Message Log/ {block=""} {block=block $0 "\n"} END {printf "%s", block}' "$1"; }

check_sample() {
    "$MP" plain "$T/p" || fail "make_product"
    before=$(temp_folders)
    installer "$T/p" --destination "$T/Sample/" --errors "$T/m.log" </dev/null > "$T/out" 2>&1
    status=$?
    [ $status -eq 0 ] || { cat "$T/out" "$T/m.log"; fail "status $status"; }
    "$M" "$T/Sample" > "$T/manifest"
    grep -v "^$LOGNAME_HTML f " "$T/manifest" | diff - "$ROOT/Installer/Sample/expected.manifest" || fail "manifest"
    xmllint --html --noout "$T/Sample/$LOGNAME_HTML" || fail "xmllint"
    last_block "$T/m.log" | grep -q '^MESSAGE: Corvalde Sample was installed successfully.' || fail "message log"
    # A quit asked while the install runs (end of input) beeps; the bell
    # lands at the start of whichever line comes next.
    tr -d '\007' < "$T/out" | grep -qx 'title: 100% - Corvalde Sample' || { cat "$T/out"; fail "no 100% title"; }
    [ "$(temp_folders)" -eq "$before" ] || fail "a temporary data folder was left"
    cp "$T/Sample/$LOGNAME_HTML" "$T/first.html"
    # A second run: the newest entry first, the first run's entry after it.
    installer "$T/p" --destination "$T/Sample/" --errors "$T/m.log" </dev/null > "$T/out" 2>&1 || fail "second run"
    python3 - "$T/first.html" "$T/Sample/$LOGNAME_HTML" <<'PY' || fail "log history"
import sys
first, second = (open(p, 'rb').read() for p in sys.argv[1:])
def entries(doc):
    body = doc.split(b'<body>\r\n', 1)[1].rsplit(b'</body>', 1)[0]
    return [b'<h2>' + e for e in body.split(b'<h2>')[1:]]
one, two = entries(first), entries(second)
assert len(one) == 1 and len(two) == 2, (len(one), len(two))
assert two[1] == one[0], 'the older entry changed'
assert two[0] != one[0]
PY
    # A log of 262,144 bytes that begins with the header is replaced.
    python3 - "$T/Sample/$LOGNAME_HTML" <<'PY'
import sys
path = sys.argv[1]
doc = open(path, 'rb').read()
header = doc.split(b'<h2>', 1)[0]
open(path, 'wb').write((header + b'x' * 262144)[:262144])
PY
    installer "$T/p" --destination "$T/Sample/" --errors "$T/m.log" </dev/null > "$T/out" 2>&1 || fail "third run"
    [ "$(grep -c '<h2>' "$T/Sample/$LOGNAME_HTML")" -eq 1 ] || fail "the large log was extended"
}

# expect_startup_failure PRODUCT TEXT [ARGS...]
expect_startup_failure() {
    product=$1
    text=$2
    shift 2
    rm -rf "$T/Sample" "$T/m.log"
    before=$(temp_folders)
    installer "$product" --destination "$T/Sample/" --errors "$T/m.log" "$@" </dev/null > "$T/out" 2>&1
    status=$?
    [ $status -eq 1 ] || { cat "$T/out"; fail "$text: status $status"; }
    [ ! -e "$T/Sample" ] || fail "$text: the install folder exists"
    grep -qF -- "$text" "$T/m.log" || { cat "$T/m.log"; fail "$text: not in the message log"; }
    [ "$(temp_folders)" -eq "$before" ] || fail "$text: a temporary data folder was left"
}

check_startup() {
    "$MP" plain "$T/nostandalone" && rm "$T/nostandalone/Corvalde Sample.app/Contents/Resources/standalone.QPK"
    expect_startup_failure "$T/nostandalone" '  ERROR: There is no patch file to apply.'
    "$MP" plain "$T/cut"
    qpk="$T/cut/Corvalde Sample.app/Contents/Resources/standalone.QPK"
    head -c 300 "$qpk" > "$T/cut.qpk" && mv "$T/cut.qpk" "$qpk"
    expect_startup_failure "$T/cut" '  ERROR: There is no patch file to apply.'
    "$MP" badloc "$T/badloc"
    expect_startup_failure "$T/badloc" 'The file "Localization.xml" could not be loaded.'
    "$MP" bigspace "$T/bigspace"
    expect_startup_failure "$T/bigspace" 'There is not enough free disk space for Corvalde Sample.'
    "$MP" plain "$T/mfil" && : > "$T/mfil/Installer.mfil"
    expect_startup_failure "$T/mfil" 'Unable to initialize streaming.'
    # The message log keeps no titles: the dialog shows it.
    installer "$T/mfil" --destination "$T/Sample/" </dev/null > "$T/out" 2>&1
    grep -qx 'dialog: Corvalde Updater was unable to start up.' "$T/out" || fail "the streaming title"
    # A patch run reaches the patch planner, which finds no installed
    # product to patch here.
    "$MP" patchcmd "$T/patchcmd"
    expect_startup_failure "$T/patchcmd" 'was not found.'
    "$MP" plain "$T/p"
    : > "$T/p.cmd"
    expect_startup_failure "$T/p" 'was not found.' --externalpatchcmd "$T/p.cmd"
}

check_instance() {
    "$MP" notes "$T/p" || fail "make_product"
    mkfifo "$T/fifo"
    # The test holds the FIFO open, so A waits for its OK.
    exec 3<>"$T/fifo"
    "$T/p/Corvalde Sample.app/Contents/MacOS/corvalde-installer" --destination "$T/A/" <"$T/fifo" > "$T/a.out" 2>&1 &
    a=$!
    for _ in $(seq 300); do grep -q '^ok: waiting' "$T/a.out" && break; sleep 0.1; done
    grep -q '^ok: waiting' "$T/a.out" || { cat "$T/a.out"; kill $a; fail "A does not wait"; }
    start=$(date +%s)
    timeout 5 "$T/p/Corvalde Sample.app/Contents/MacOS/corvalde-installer" --destination "$T/B/" \
        --errors "$T/b.log" </dev/null > "$T/b.out" 2>&1
    status=$?
    [ $status -eq 1 ] || fail "B status $status"
    [ $(( $(date +%s) - start )) -le 2 ] || fail "B took too long"
    [ ! -e "$T/b.log" ] || fail "B wrote a message log"
    [ ! -e "$T/B" ] || fail "B installed"
    echo >&3
    wait $a
    status=$?
    exec 3>&-
    [ $status -eq 0 ] || { cat "$T/a.out"; fail "A status $status"; }
    installer "$T/p" --destination "$T/C/" --errors "$T/c.log" </dev/null > "$T/c.out" 2>&1 || fail "third run"
}

check_hidden() {
    "$MP" plain "$T/p" || fail "make_product"
    for mode in run cancel; do
        rm -rf "$T/Sample" "$T/PF" "$T/L"
        extra=
        [ $mode = cancel ] && extra="--cancel-after 0"
        # shellcheck disable=SC2086
        python3 "$TOOLS/fake_launcher.py" --port-file "$T/PF" --log "$T/L" --serve-for 30 $extra &
        launcher=$!
        for _ in $(seq 100); do [ -s "$T/PF" ] && break; sleep 0.1; done
        "$T/p/Corvalde Sample.app/Contents/MacOS/corvalde-installer" --hiddenProcessing 1 --hiddenPort "$(cat "$T/PF")" --destination "$T/Sample/" \
            </dev/null > "$T/out" 2>&1 &
        pid=$!
        wait $pid
        status=$?
        wait $launcher
        if [ $mode = run ]; then
            [ $status -eq 0 ] || { cat "$T/out"; fail "hidden status $status"; }
            grep -q '^title:' "$T/out" && fail "a title line in hidden mode"
            python3 - "$T/L" "$pid" <<'PY' || fail "launcher frames"
import json, sys
frames = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
pid = int(sys.argv[2])
hello = [f for f in frames if f['code'] == 0x8001]
assert hello and hello[0]['params'][0] == 1001 and pid in hello[0]['params'], hello
progress = [f['params'][:2] for f in frames if f['code'] == 0x8003]
assert progress and progress[-1] == [1000000, 1000000], progress[-3:]
assert all(a[0] <= b[0] for a, b in zip(progress, progress[1:])), 'progress fell'
assert any(f['code'] == 0x8004 for f in frames), 'no text'
finished = [f for f in frames if f['code'] == 0x8002]
assert finished and finished[-1]['params'][0] == 1, finished
PY
        else
            [ $status -eq 2 ] || { cat "$T/out"; fail "cancel status $status"; }
            [ -z "$(find "$T/Sample" -type f ! -name "$LOGNAME_HTML" 2>/dev/null)" ] || fail "files after a cancel"
            python3 - "$T/L" <<'PY' || fail "a finished message after a cancel"
import json, sys
frames = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
sys.exit(1 if any(f['code'] == 0x8002 for f in frames) else 0)
PY
        fi
    done
}

check_shutdown() {
    "$MP" launch "$T/p" || fail "make_product"
    mkdir -p "$T/tools"
    printf '#!/bin/sh\nfor a do printf "%%s\\n" "$a"; done > "%s/args"\n' "$T" > "$T/tools/marker.sh"
    chmod +x "$T/tools/marker.sh"
    installer "$T/p" --destination "$T/Sample/" --errors "$T/m.log" --passthroughparams '"a b" c' \
        </dev/null > "$T/out" 2>&1 || { cat "$T/out" "$T/m.log"; fail "launch run"; }
    for _ in $(seq 50); do [ -s "$T/args" ] && break; sleep 0.1; done
    [ "$(cat "$T/args" 2>/dev/null)" = "a b c" ] || fail "arguments: $(cat "$T/args" 2>/dev/null)"
    rm -rf "$T/args" "$T/Sample"
    installer "$T/p" --destination "$T/Sample/" --errors "$T/m.log" --passthroughparams '"a b" c' --skippostlaunch 1 \
        </dev/null > "$T/out" 2>&1 || fail "skip run"
    sleep 1
    [ ! -e "$T/args" ] || fail "launched despite --skippostlaunch"
    # Bootstrap copies: the siblings go, a linked folder's contents stay.
    "$MP" plain "$T/p2"
    mkdir -p "$T/bs/Y Corvalde Installer Bootstrap - 2/sub" "$T/O"
    cp -a "$T/p2" "$T/bs/X Corvalde Installer Bootstrap - 1"
    : > "$T/bs/Y Corvalde Installer Bootstrap - 2/sub/f.txt"
    : > "$T/O/keep.txt"
    ln -s "$T/O" "$T/bs/Z Corvalde Installer Bootstrap - 3"
    installer "$T/bs/X Corvalde Installer Bootstrap - 1" --destination "$T/Sample2/" --errors "$T/m.log" \
        </dev/null > "$T/out" 2>&1 || fail "bootstrap run"
    [ ! -e "$T/bs/Y Corvalde Installer Bootstrap - 2" ] || fail "Y is still there"
    [ ! -L "$T/bs/Z Corvalde Installer Bootstrap - 3" ] || fail "Z is still there"
    [ -e "$T/O/keep.txt" ] || fail "the link's target lost its contents"
    [ -x "$T/bs/X Corvalde Installer Bootstrap - 1/Corvalde Sample.app/Contents/MacOS/corvalde-installer" ] ||
        fail "X was touched"
}

check_discsignal() {
    "$MP" discwait "$T/p" || fail "make_product"
    mkdir -p "$T/root" && mkfifo "$T/fifo"
    exec 3<>"$T/fifo"
    CORVALDE_PLATFORM_ROOT=$T/root "$T/p/Corvalde Sample.app/Contents/MacOS/corvalde-installer" --destination "$T/Sample/" --errors "$T/m.log" \
        <"$T/fifo" > "$T/out" 2>&1 &
    pid=$!
    for _ in $(seq 300); do grep -q '^disc: ' "$T/out" && break; sleep 0.1; done
    grep -q '^disc: ' "$T/out" || { kill $pid; cat "$T/out"; fail "no disc request"; }
    start=$(date +%s)
    kill -INT $pid
    wait $pid
    status=$?
    exec 3>&-
    [ $status -eq 2 ] || { cat "$T/out"; fail "status $status"; }
    [ $(( $(date +%s) - start )) -le 2 ] || fail "the stop took too long"
    [ -z "$(find "$T/Sample" -type f ! -name "$LOGNAME_HTML" 2>/dev/null)" ] || fail "files after the stop"
    grep -q '^disc: cancelled' "$T/out" || fail "the disc request was not cancelled"
    # The message log's last block records the stop.
    awk '/^====  Message Log/{block=""} {block=block $0 "\n"} END{printf "%s", block}' "$T/m.log" |
        grep -q ' CANCEL: ' || { cat "$T/m.log"; fail "the message log does not record the stop"; }
    [ -z "$(find "$T" -name '*.temp' -o -name '*.Trash')" ] || fail "left-over working files"
}

check_validation() {
    # An autostart product whose script fails validation ends, with 1.
    "$MP" badscript "$T/p" || fail "make_product"
    timeout 20 "$T/p/Corvalde Sample.app/Contents/MacOS/corvalde-installer" --destination "$T/Sample/" \
        --errors "$T/m.log" </dev/null > "$T/out" 2>&1
    status=$?
    [ $status -eq 1 ] || { cat "$T/out" "$T/m.log"; fail "status $status"; }
}

"check_$CHECK"
echo ok
