#!/bin/sh
# The close box under a window manager asks for a stop and the window stays.
. "$(dirname "$0")/gui_common.sh"
command -v openbox > /dev/null && command -v wmctrl > /dev/null || { echo "no openbox or wmctrl: skipped"; exit 77; }
openbox > /dev/null 2>&1 &
WM=$!
sleep 1
start "$F/half.demo"
find_window '^50% - ' > /dev/null || fail "no window"
wmctrl -c '50% - ' || fail "wmctrl"
wait_for "$T/log" 30 '^stop-requested$' || fail "the close box asked for no stop"
sleep 0.5
xdotool search --onlyvisible --name '^50% - ' > /dev/null || fail "the window closed"
echo ok
