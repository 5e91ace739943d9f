#!/bin/sh
# The progress window at one half: its title, the bar's pixels on both
# sides of the fill boundary, its menu bar, and the stop button, which asks
# for a stop, shows its disabled image and leaves the window open.
. "$(dirname "$0")/gui_common.sh"
start "$F/half.demo"
W=$(find_window '^50% - ') || fail "no window named 50% - "
[ "$(xdotool getwindowname "$W")" = "50% - Demo Product" ] || fail "title $(xdotool getwindowname "$W")"
snap --wait 50 "s['gtk']['windows']['plain']['bar'][2] > 0" > /dev/null || fail "no bar in the snapshot"
set -- $(snap "s['gtk']['windows']['plain']['bar']")
bx=$1 by=$2 bw=$3 bh=$4
[ "$bw" = 100 ] || fail "bar width $bw, not the image's 100"
X=$((bx + 13 + (bw - 26) / 2))
Y=$((by + bh / 2))
import -window "$W" "$T/p.png" || fail "no screenshot"
full=$(snap "','.join(map(str, m.image_colour('enUS', 'progressbar.png')))")
empty=$(snap "','.join(map(str, m.image_colour('enUS', 'progressbar_empty.png')))")
[ "$(pixel "$T/p.png" $((X - 1)) "$Y")" = "$full" ] || fail "full colour $(pixel "$T/p.png" $((X - 1)) "$Y"), not $full"
[ "$(pixel "$T/p.png" $((X + 1)) "$Y")" = "$empty" ] || fail "empty colour $(pixel "$T/p.png" $((X + 1)) "$Y"), not $empty"
snap "s['gtk']['windows']['plain']['menubar'][3] > 0" > /dev/null || fail "no menu bar"
set -- $(snap "s['gtk']['windows']['plain']['stop']['rect']")
xdotool mousemove --window "$W" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
wait_for "$T/log" 30 '^stop-requested$' || fail "the stop button asked for no stop"
snap --wait 30 "s['gtk']['windows']['plain']['stop']['image'] == 'disabled' and not s['plain']['stop']['enabled']" \
    > /dev/null || fail "the stop button is not disabled"
xdotool search --onlyvisible --name '^50% - ' > /dev/null || fail "the window went away"
echo ok
