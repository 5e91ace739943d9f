#!/bin/sh
# Progress keeps moving while a dialog is open: the snapshot's bar rises
# between the change that opened the dialog and the one that closed it.
. "$(dirname "$0")/tty_common.sh"
start "CORVALDE_UI_SNAPSHOT=$T/snap $D --parallel-progress $F/parallel.demo"
wait_for "$T/snap" 30 '"error":{"visible":true' || fail "no dialog"
sleep 1
keys Enter
wait_for "$T/log" 30 'answer 1' || fail "no answer"
python3 - "$T/snap" <<'PY' || fail "bar did not move"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
opened = next(i for i, r in enumerate(rows) if r['error']['visible'])
closed = next(i for i, r in enumerate(rows) if i > opened and not r['error']['visible'])
values = [r['plain']['value'] if 'value' in r['plain'] else r['plain']['bar']['value'] for r in rows[opened:closed + 1]]
sys.exit(0 if values[-1] > values[0] else 1)
PY
echo ok
