#!/bin/sh
# The notes page in the web view: its URL with the locale, its script's
# title, a new-window link that goes to the guarded opener while the view
# stays, a local-file link that is refused, and no context menu.
. "$(dirname "$0")/gui_common.sh"
export CORVALDE_TEST_OPEN_URL_LOG=$T/opened
printf 'busy off\nshow %s\nsleep 60000\n' "$F/notes/Notes.html" > "$T/notes.demo"
start "$T/notes.demo"
snap --wait 150 "s['gtk']['web']['title'] == '?enUS'" > /dev/null || fail "the page's title is not ?enUS"
uri=$(snap "s['gtk']['web']['uri']")
case $uri in
    file://*/Notes.html\?enUS) ;;
    *) fail "page URI $uri" ;;
esac
W=$(snap "s['gtk']['windows']['html']['xid']") || fail "no HTML window"
set -- $(snap "s['gtk']['windows']['html']['web']")
wx=$1 wy=$2 ww=$3 wh=$4
xdotool mousemove --window "$W" $((wx + ww / 2)) $((wy + wh / 4)) click 1
wait_for "$T/opened" 50 '^http://example.invalid/x$' || fail "the new-window link was not opened"
sleep 0.5
[ "$(snap "s['gtk']['web']['uri']")" = "$uri" ] || fail "the view left its page"
lines=$(wc -l < "$T/opened")
xdotool mousemove --window "$W" $((wx + ww / 2)) $((wy + wh * 3 / 4)) click 1
wait_for "$T/err" 50 'refused' || fail "no refused line for the local file"
[ "$(wc -l < "$T/opened")" = "$lines" ] || fail "the local file went to the opener"
[ "$(snap "s['gtk']['web']['uri']")" = "$uri" ] || fail "the view followed the local file"
menus=$(snap "s['gtk']['web']['contextMenus']")
xdotool mousemove --window "$W" $((wx + ww / 2)) $((wy + wh / 4)) click 3
snap --wait 30 "s['gtk']['web']['contextMenus'] == $menus + 1" > /dev/null || fail "the context menu was not suppressed"
echo ok
