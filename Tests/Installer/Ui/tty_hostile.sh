#!/bin/sh
# Control sequences in a status text are shown, not obeyed; a hostile disc
# text falls back to the key; a damaged skin ends the run at once.
. "$(dirname "$0")/tty_common.sh"
start "$D $F/hostile.demo"
sleep 1
capture
grep -q '\^\[\]0;pwned\^G' "$T/pane" || fail "OSC not shown"
grep -q '\^\[\[2J' "$T/pane" || fail "clear not shown"
title=$(tmux -L "$S" display -p -t ui '#{pane_title}')
[ "$title" != pwned ] || fail "title set"
keys Enter
wait_for "$T/log" 20 '^ok' || fail "no ok"
CORVALDE_UI=terminal CORVALDE_BUNDLE_PATH=$B "$A" ui-demo --loc "$F/LocalizationHostile.xml" \
    --product "$F/ProductData.xml" "$F/all.demo" </dev/null > "$T/out" 2>&1 || fail "hostile text"
grep -q '^disc: {PleaseInsertCDDisc 2}' "$T/out" || { cat "$T/out"; fail "no fallback"; }
mkdir -p "$T/Bad.app/Contents/Resources"
cp "$B/Contents/Info.plist" "$T/Bad.app/Contents/"
head -c 300 "$B/Contents/Resources/SkinUpdater.qpk" > "$T/Bad.app/Contents/Resources/SkinUpdater.qpk"
rm -f "$T/log"
CORVALDE_UI=terminal CORVALDE_BUNDLE_PATH=$T/Bad.app timeout 5 "$A" ui-demo --loc "$F/Localization.xml" \
    --log "$T/log" "$F/progress.demo" </dev/null > "$T/out" 2> "$T/err"
status=$?
[ $status = 1 ] || fail "damaged skin: status $status"
grep -q 'SkinUpdater.qpk' "$T/err" || fail "stderr does not name the skin"
[ ! -e "$T/log" ] || fail "log created"
echo ok
