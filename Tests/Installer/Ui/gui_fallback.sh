#!/bin/sh
# Without a display the desktop choice falls back to the terminal with one
# line; with the launcher connected (logging level 0) the progress window
# stays unmapped while progress arrives, until the launcher's show request.
. "$(dirname "$0")/gui_common.sh"
env -u DISPLAY -u WAYLAND_DISPLAY CORVALDE_BUNDLE_PATH=$B $D "$F/all.demo" < /dev/null > "$T/out" 2> "$T/err" ||
    fail "status $? without a display"
grep -q 'Cannot open a display' "$T/err" || fail "no fall-back line"
[ "$(grep -c . "$T/err")" = 1 ] || fail "more than the fall-back line on standard error"
grep -q '^window: shown' "$T/out" && grep -q '^answer: 1' "$T/out" || { cat "$T/out"; fail "no line-mode output"; }

export XDG_CONFIG_HOME=$T/c
rm -f "$T/snap" "$T/log"
python3 "$TOOLS/fake_launcher.py" --port-file "$T/PF" --log "$T/LOG" --toggle-after 1 --serve-for 30 &
WM=$!
for _ in $(seq 100); do [ -s "$T/PF" ] && break; sleep 0.1; done
[ -s "$T/PF" ] || fail "no launcher"
printf '%s\n' 'busy off' show 'progress 0.1' 'sleep 100' 'progress 0.2' 'sleep 100' 'progress 0.3' 'sleep 60000' > "$T/hidden.demo"
start --launcher-port "$(cat "$T/PF")" "$T/hidden.demo"
snap --wait 100 "s['plain']['bar']['value'] >= 0.3" > /dev/null || fail "no progress arrived"
xdotool search --onlyvisible --name ' - ' > /dev/null 2>&1 && fail "the window showed in hidden mode"
find_window ' - ' > /dev/null || fail "the show request did not map the window"
echo ok
