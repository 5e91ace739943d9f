# Shared by the terminal checks: the demo command, a private tmux server and
# a temporary folder, both removed at the end.
# Arguments of every check: APPTOOL BUNDLE FIXTURES
set -u
A=$1
B=$2
F=$3
T=$(mktemp -d)
S=t$$
D="CORVALDE_BUNDLE_PATH=$B $A ui-demo --loc $F/Localization.xml --product $F/ProductData.xml --log $T/log"
cleanup() {
    tmux -L "$S" kill-server 2>/dev/null
    tmux -L "${S%b}" kill-server 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$T/pane" ] && cat "$T/pane"
    [ -f "$T/log" ] && sed 's/^/log: /' "$T/log"
    exit 1
}
# Starts CMD in a 100x30 pane; its exit status lands in $T/exit.
start() {
    tmux -L "$S" new -d -s ui -x 100 -y 30 "CORVALDE_UI=terminal $1; echo \$? > $T/exit; sleep 30"
}
capture() { tmux -L "$S" capture-pane -p -t ui > "$T/pane"; }
keys() { tmux -L "$S" send-keys -t ui "$@"; }
# Waits up to $2 tenths of a second for file $1 to hold pattern $3.
wait_for() {
    for _ in $(seq "$2"); do
        grep -q -- "$3" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
