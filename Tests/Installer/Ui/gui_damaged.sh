#!/bin/sh
# A cut PNG in the skin archive: the failure line, an empty image, and the
# window opens and takes the pointer all the same.
. "$(dirname "$0")/gui_common.sh"
QPKTOOL=$(dirname "$A")/qpktool
python3 -B "$TOOLS/make_skin.py" "$T/skin" "$T/Test.app/Contents/Resources" > /dev/null || fail "make_skin"
cp "$B/Contents/Info.plist" "$T/Test.app/Contents/Info.plist"
for folder in "$T/skin" "$T/skin/enUS"; do
    head -c 40 "$folder/btn_cancel_over.png" > "$T/cut" && mv "$T/cut" "$folder/btn_cancel_over.png"
done
"$QPKTOOL" create "$T/Test.app/Contents/Resources/SkinUpdater.qpk" "$T/skin" > /dev/null || fail "qpktool"
BUNDLE=$T/Test.app
start "$F/half.demo"
W=$(find_window '^50% - ') || fail "no window"
grep -q 'FAILED TO LOAD:NSImage imageNamed:btn_cancel_over.png' "$T/err" || fail "no failure line"
snap --wait 50 "s['gtk']['windows']['plain']['stop']['rect'][2] > 0" > /dev/null || fail "no stop button"
set -- $(snap "s['gtk']['windows']['plain']['stop']['rect']")
xdotool mousemove --window "$W" $(($1 + $3 / 2)) $(($2 + $4 / 2))
snap --wait 30 "s['gtk']['windows']['plain']['stop']['image'] == 'over'" > /dev/null || fail "no rollover"
sleep 0.3
kill -0 "$APP" || fail "the installer died"
echo ok
