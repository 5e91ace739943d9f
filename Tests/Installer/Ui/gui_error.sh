#!/bin/sh
# The error dialog: its icons by severity, the Warning icon's colour where
# the snapshot puts the third item's icon, Escape as the second answer;
# with one button Escape does nothing and Return is the first answer.
. "$(dirname "$0")/gui_common.sh"
start "$F/errorgui.demo"
E=$(snap --wait 100 "s['gtk']['windows']['error']['xid']") || fail "no dialog"
snap --wait 50 "len(s['gtk']['windows']['error']['items']) == 4" > /dev/null || fail "no items in the snapshot"
icons=$(snap "[i['icon'] for i in s['error']['items']]")
[ "$icons" = "Message Message Warning Error" ] || fail "icons $icons"
set -- $(snap "s['gtk']['windows']['error']['items'][2]")
import -window "$E" "$T/e.png" || fail "no screenshot"
warning=$(snap "','.join(map(str, m.ICONS['Warning.png'][1]))")
[ "$(pixel "$T/e.png" $(($1 + $3 / 2)) $(($2 + $4 / 2)))" = "$warning" ] ||
    fail "icon colour $(pixel "$T/e.png" $(($1 + $3 / 2)) $(($2 + $4 / 2))), not $warning"
xdotool windowfocus --sync "$E"
xdotool key --window "$E" Escape
wait_for "$T/log" 30 '^answer 2$' || fail "Escape did not answer 2"
wait "$APP"
APP=
rm -f "$T/log" "$T/snap"
start "$F/error1.demo"
E=$(snap --wait 100 "s['gtk']['windows']['error']['xid']") || fail "no one-button dialog"
xdotool windowfocus --sync "$E"
xdotool key --window "$E" Escape
sleep 1
xdotool search --onlyvisible --name '^Demo Product$' > /dev/null || fail "Escape closed a one-button dialog"
[ -f "$T/log" ] && grep -q answer "$T/log" && fail "Escape answered"
xdotool key --window "$E" Return
wait_for "$T/log" 30 '^answer 1$' || fail "Return did not answer 1"
echo ok
