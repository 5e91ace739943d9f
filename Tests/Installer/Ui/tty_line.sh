#!/bin/sh
# Line mode without input answers every question with its default.
. "$(dirname "$0")/tty_common.sh"
CORVALDE_UI=terminal CORVALDE_BUNDLE_PATH=$B timeout 5 "$A" ui-demo --loc "$F/Localization.xml" \
    --product "$F/ProductData.xml" --log "$T/log" "$F/all.demo" </dev/null | cat > "$T/out" || fail "status"
for line in '^title: 50% - ' '^dialog: Heading' '^answer: 1' '^ok: waiting' '^disc: Please insert' '^disc: cancelled'; do
    grep -q "$line" "$T/out" || { cat "$T/out"; fail "no $line"; }
done
grep -qx ok "$T/log" || fail "OK not pressed"
echo ok
