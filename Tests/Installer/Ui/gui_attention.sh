#!/bin/sh
# The completion notice asks the desktop front end whether the installer is
# in front: a progress window that is not active gets the urgency hint,
# cleared when it takes the focus; an active one is left alone.
. "$(dirname "$0")/gui_common.sh"
command -v openbox > /dev/null && command -v xprop > /dev/null || { echo "no openbox or xprop: skipped"; exit 77; }
urgent() { xprop -id "$1" WM_HINTS | tee -a "$T/hints" | grep -q -i "urgen"; }
printf '%s\n' 'busy off' show 'sleep 1500' 'notice Demo done' 'sleep 60000' > "$T/notice.demo"
start "$T/notice.demo"
W=$(find_window '^Demo Product$') || fail "no window"
# The focus follows the pointer without a window manager.
xdotool mousemove 0 0
wait_for "$T/log" 50 '^notice$' || fail "no notice"
sleep 0.3
urgent "$W" || fail "a window that is not active got no urgency hint"
openbox > /dev/null 2>&1 &
WM=$!
sleep 1
xdotool windowactivate --sync "$W" || fail "windowactivate"
sleep 0.3
urgent "$W" && fail "the urgency hint stayed after the focus came"
stop_app
rm -f "$T/log"
start "$T/notice.demo"
W=$(find_window '^Demo Product$') || fail "no window under the window manager"
xdotool windowactivate --sync "$W" || fail "windowactivate"
wait_for "$T/log" 50 '^notice$' || fail "no notice"
sleep 0.3
urgent "$W" && fail "an active window got the urgency hint"
stop_app
echo ok
