#!/bin/sh
# Hidden mode: with the launcher connected nothing of the progress window is
# written, the launcher gets progress, texts, the error report and the
# finished notice; logging bit 0x100 shows the window again.
. "$(dirname "$0")/tty_common.sh"
TOOLS=$4
ENGINETOOL=$(dirname "$A")/enginetool
run_hidden() {
    rm -f "$T/PF" "$T/LOG" "$T/log"
    python3 "$TOOLS/fake_launcher.py" --port-file "$T/PF" --log "$T/LOG" --serve-for 20 &
    launcher=$!
    for _ in $(seq 100); do [ -s "$T/PF" ] && break; sleep 0.1; done
    [ -s "$T/PF" ] || fail "no launcher"
    CORVALDE_UI=terminal CORVALDE_BUNDLE_PATH=$B timeout 20 "$A" ui-demo --loc "$F/Localization.xml" \
        --product "$F/ProductData.xml" --log "$T/log" --launcher-port "$(cat "$T/PF")" "$F/hidden.demo" \
        </dev/null > "$T/out" 2>&1 || fail "status $?"
    wait $launcher
}
export XDG_CONFIG_HOME=$T/c
run_hidden
grep -q '^window:\|^title:\|^progress:\|^message:' "$T/out" && { cat "$T/out"; fail "the progress window printed"; }
grep -qx 'answer 1' "$T/log" || fail "no answer 1"
grep -qx ok "$T/log" || fail "no ok"
python3 - "$T/LOG" <<'PY' || fail "launcher frames"
import json, sys
frames = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
def text(f):
    return bytes.fromhex(f.get('payload', '')).rstrip(b'\0').decode()
# The flag byte sits at offset 12, the low byte of the second parameter.
def flag(f):
    return f['params'][1] & 0xFF
progress = [f for f in frames if f['code'] == 0x8003]
texts = [(text(f), f['params'][0], f) for f in frames if f['code'] == 0x8004]
ok = any(f['params'][:2] == [500000, 1000000] for f in progress)
hi = [t for t in texts if t[0] == 'hi' and t[1] == 0 and flag(t[2]) == 0]
report = [t for t in texts if t[0] == 'Heading||broken\n' and t[1] == 1 and flag(t[2]) == 1]
finished = any(f['code'] == 0x8002 for f in frames)
for name, good in (('progress', ok), ('hi', hi), ('report', report), ('finished', finished)):
    print(name, 'ok' if good else 'MISSING')
sys.exit(0 if ok and hi and report and finished else 1)
PY
[ -x "$ENGINETOOL" ] || { echo "no enginetool: the logging bit is not checked"; echo ok; exit 0; }
"$ENGINETOOL" reg set-number 'Corvalde Downloader' Logging 256 > /dev/null || fail "set-number"
run_hidden
grep -q '^window: shown' "$T/out" || { cat "$T/out"; fail "bit 0x100 did not show the window"; }
echo ok
