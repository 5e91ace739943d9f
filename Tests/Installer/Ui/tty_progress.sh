#!/bin/sh
# The progress window at one half and the OK button, in a terminal.
. "$(dirname "$0")/tty_common.sh"
start "$D $F/progress.demo"
sleep 1
capture
grep -q '^50% - Demo Product' "$T/pane" || fail "no title line"
grep -q 'Copying files' "$T/pane" || fail "no message"
grep -q '< OK \[Enter\] >' "$T/pane" || fail "no OK button"
bar=$(grep '^\[' "$T/pane" | head -1)
filled=$(printf '%s' "$bar" | tr -cd '#' | wc -c)
width=$(( $(printf '%s' "$bar" | wc -c) - 2 ))
[ $((filled * 2 - width)) -le 2 ] && [ $((width - filled * 2)) -le 2 ] || fail "bar $filled of $width"
keys Enter
wait_for "$T/exit" 20 . || fail "no exit"
grep -qx ok "$T/log" || fail "no ok"
[ "$(cat "$T/exit")" = 0 ] || fail "exit $(cat "$T/exit")"
echo ok
