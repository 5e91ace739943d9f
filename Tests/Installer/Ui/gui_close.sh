#!/bin/sh
# Under a window manager: the close box asks for a stop and the window
# stays; the Window menu's Minimize iconifies it.
. "$(dirname "$0")/gui_common.sh"
command -v openbox > /dev/null && command -v wmctrl > /dev/null || { echo "no openbox or wmctrl: skipped"; exit 77; }
openbox > /dev/null 2>&1 &
WM=$!
sleep 1
start "$F/half.demo"
W=$(find_window '^50% - ') || fail "no window"
wmctrl -c '50% - ' || fail "wmctrl"
wait_for "$T/log" 30 '^stop-requested$' || fail "the close box asked for no stop"
sleep 0.5
xdotool search --onlyvisible --name '^50% - ' > /dev/null || fail "the window closed"
set -- $(snap "s['gtk']['windows']['plain']['menus']['menuWindow']") || fail "no Window menu"
xdotool mousemove --window "$W" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
sleep 0.5
xdotool key Down
sleep 0.2
xdotool key Return
for _ in $(seq 30); do
    xdotool search --onlyvisible --name '^50% - ' > /dev/null || break
    sleep 0.1
done
xdotool search --onlyvisible --name '^50% - ' > /dev/null && fail "Minimize did not iconify the window"
stop_app
echo ok
