# Shared by the desktop checks: each runs in an X server and a session bus
# of its own, with the demo command, a temporary folder (removed at the
# end) and helpers that read the snapshot and wait for windows.
# Arguments of every check: APPTOOL BUNDLE FIXTURES TOOLS
set -u
if [ -z "${CORVALDE_GUI_INNER:-}" ]; then
    for tool in xvfb-run dbus-run-session xdotool import convert; do
        command -v "$tool" > /dev/null || { echo "no $tool: skipped"; exit 77; }
    done
    exec env CORVALDE_GUI_INNER=1 xvfb-run -a -s '-screen 0 1280x1024x24' dbus-run-session -- \
        env NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 sh "$0" "$@"
fi
A=$1
B=$2
F=$3
TOOLS=$4
U=$(cd "$(dirname "$0")" && pwd)
T=$(mktemp -d)
export CORVALDE_UI=gtk CORVALDE_UI_SNAPSHOT=$T/snap
D="$A ui-demo --loc $F/Localization.xml --product $F/ProductData.xml --log $T/log"
APP=
cleanup() {
    if [ -n "$APP" ] && kill "$APP" 2>/dev/null; then
        # A signal ends a demo that is not busy; one that hangs is killed.
        for _ in $(seq 100); do
            [ "$(cut -d' ' -f3 "/proc/$APP/stat" 2>/dev/null)" = Z ] && break
            sleep 0.1
        done
        kill -KILL "$APP" 2>/dev/null
        wait "$APP" 2>/dev/null
    fi
    [ -n "${WM:-}" ] && kill "$WM" 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$T/err" ] && sed 's/^/stderr: /' "$T/err" | tail -40
    [ -f "$T/log" ] && sed 's/^/log: /' "$T/log"
    [ -f "$T/snap" ] && tail -1 "$T/snap"
    exit 1
}
# Starts the demo on SCRIPT in the background (its pid in APP).
start() {
    CORVALDE_BUNDLE_PATH=${BUNDLE:-$B} $D "$@" > "$T/out" 2> "$T/err" < /dev/null &
    APP=$!
}
# Prints the value of a Python expression over the last snapshot that has
# the desktop entry (s), with make_skin as m; waits up to $1 tenths for it
# to be true.
snap() { python3 -B "$U/gui_snap.py" "$T/snap" "$TOOLS" "$@"; }
# Waits up to $2 tenths of a second for file $1 to hold pattern $3.
wait_for() {
    for _ in $(seq "$2"); do
        grep -q -- "$3" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
# The window whose name matches $1, waiting up to ten seconds.
find_window() {
    for _ in $(seq 100); do
        W=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
        [ -n "$W" ] && { echo "$W"; return 0; }
        sleep 0.1
    done
    return 1
}
# The colour at (x, y) of a screenshot, as "r,g,b".
pixel() {
    convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:
}
