#!/bin/sh
# The error dialog: markers in order, access keys stripped, a link opened
# with o, Escape for the second button, and no Escape without one.
. "$(dirname "$0")/tty_common.sh"
export CORVALDE_TEST_OPEN_URL_LOG=$T/urls
start "CORVALDE_TEST_OPEN_URL_LOG=$T/urls $D $F/error.demo"
sleep 1
capture
order=$(grep -o '\[[ix!]\] [a-z].*' "$T/pane" | sed 's/ *$//' | tr '\n' '|')
[ "$order" = "[i] done|[i] stopped|[!] careful|[x] broken see www.example.com|" ] || fail "items: $order"
grep -q '< OK \[Enter\] >' "$T/pane" || fail "no OK"
grep -q '< Cancel \[Esc\] >' "$T/pane" || fail "no Cancel"
grep -q '(&C)' "$T/pane" && fail "mnemonic shown"
keys o
wait_for "$T/urls" 20 'http://www.example.com' || fail "link not opened"
keys Escape
wait_for "$T/log" 20 'answer 2' || fail "no answer 2"
tmux -L "$S" kill-server
# A new server of its own: the old one may still be on its way out.
S=${S}b
rm -f "$T/log" "$T/exit"
start "$D $F/error1.demo"
sleep 1
keys Escape
sleep 1
capture
grep -q '\[!\] careful' "$T/pane" || fail "Escape closed a one-button dialog"
keys Enter
wait_for "$T/log" 20 'answer 1' || fail "no answer 1"
echo ok
