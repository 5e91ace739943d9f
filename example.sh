#!/usr/bin/env bash
# Drives the developer tool on built-in inputs, one line per step, and
# compares each result with the expected value.
set -uo pipefail
cd "$(dirname "$0")"
C=${CORETOOL:-build/normal/bin/coretool}
# The sample installation looks up no outside host and sends no usage report.
export CORVALDE_REGION_HOSTS= CORVALDE_STATS_ENDPOINT=
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
bad=0

# step NAME EXPECTED ACTUAL
step() {
    if [ "$2" == "$3" ]; then
        printf 'step %-10s ok\n' "$1"
    else
        printf 'step %-10s MISMATCH\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
        bad=1
    fi
}

step version "version=0.1.0" "$("$C" version)"
step format "text=x|18446744073709551615|-5" "$("$C" format '%s|%I64u|%I64d' x 18446744073709551615 -5 | grep '^text=')"
step threads "$(printf '%s\n' 'created=1 waited=1 timeouts=0' 'record depth=2 code=3 text=t3' 'record depth=1 code=2 text=t2' 'record depth=0 code=1 text=t1' 'records=3' 'history=[2] err=3 text=t3' 'history=[1] err=2 text=t2' 'history=[0] err=1 text=t1' 'head-stable=1')" "$("$C" thread events 1 && "$C" error chain 3)"
step fs-case "hello|identical" "$("$C" fs mkdir --recursive "$W/Game/Data" >/dev/null && "$C" fs write "$W/game/DATA/Read.Me" --text hello >/dev/null && "$C" fs mkdir "$W/Second" >/dev/null && "$C" fs copy "$W\\GAME\\data\\read.me" "$W/second/Read.Me" >/dev/null && printf '%s|' "$("$C" fs cat "$W/GAME/Data/READ.ME" 2>/dev/null)" && cmp -s "$W/Game/Data/Read.Me" "$W/Second/Read.Me" && echo identical)"
step hash "sha1=a9993e364706816aba3e25717850c26c9cd0d89d|md5=900150983cd24fb0d6963f7d28e17f72" "$("$C" hash sha1 --string abc | grep '^sha1=')|$("$C" hash md5 --string abc | grep '^md5=')"
step log "hello log" "$("$C" log write --dir "$W/" --text 'hello log' 'Logs\example.log' >/dev/null &&
    tail -n 1 "$W/Logs/example.log" | sed -E 's/^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{4} //')"

# The data of job chain i: the 8-byte little-endian i repeated 8,192 times
# (printf reuses its format for each argument); prints "i digest" lines as
# coretool jobs run --out writes them.
chain_sums() {
    local repeats
    repeats=$(seq 8192)
    for i in $(seq 0 $(($1 - 1))); do
        # shellcheck disable=SC2086
        printf "$(printf '\\%03o' $((i & 255)) $(((i >> 8) & 255)) 0 0 0 0 0 0)%.0s" $repeats > "$W/chain"
        echo "$i $("$C" hash sha1 "$W/chain" | sed -n 's/^sha1=//p')"
    done
}
step jobs "chains=100 ok=100 failed=0 executed-after-failure=0|identical" "$("$C" jobs run --chains 100 --out "$W/jobs.txt" | head -1)|$(chain_sums 100 > "$W/sums.txt" && cmp -s "$W/sums.txt" "$W/jobs.txt" && echo identical)"
step codec "2000001000$(printf '7f%.0s' $(seq 31))3f" "$(head -c 4096 /dev/zero > "$W/zero" && "${QPKTOOL:-build/normal/bin/qpktool}" codec compress --method 20 "$W/zero" - 2>/dev/null | od -An -v -tx1 | tr -d ' \n')"

step message "a.qpk: Fehler 7 (QPKArchive::Open)|{Error7Openinga.qpk} (QPKArchive::Open)" "$(for v in '%2$s: Fehler %1$d' '%s%n%s'; do "${ENGINETOOL:-build/normal/bin/enginetool}" format --loc "Error%dOpening%s=$v" '{Error%dOpening%s} (QPKArchive::Open)' i:7 s:a.qpk; done | paste -sd'|')"
step reg "a%b|-5|a%%b" "$(E=${ENGINETOOL:-build/normal/bin/enginetool}; export XDG_CONFIG_HOME="$W/config" CORVALDE_SHARED_DIR="$W/shared"; "$E" reg set-string Example S 'a%b' -- set-number Example N -5 && printf '%s|' "$("$E" reg get-string Example S)" && printf '%s|' "$("$E" reg get-number Example N)" && grep -Fx 'a%%b' "$W/config/corvalde/com.corvalde.Example.prefs")"
step symfile "k a&<|result 0:" "$(printf '<localization>\nk a&amp;&lt;\n</localization>\n' > "$W/s.xml" && "${ENGINETOOL:-build/normal/bin/enginetool}" symload --element localization "$W/s.xml" | tr '\t' ' ' | sed 's/ *$//' | paste -sd'|')"
step plan "old|new" "$(E=${ENGINETOOL:-build/normal/bin/enginetool}; mkdir -p "$W/plan" && printf old > "$W/plan/a.txt" && printf 'pass\nfile a.txt conflict=replace text=new\n' > "$W/plan.txt" && { "$E" plan --root "$W/plan" "$W/plan.txt" --fail move:2 --no-retry-sleep >/dev/null; printf '%s|' "$(cat "$W/plan/a.txt")"; } && "$E" plan --root "$W/plan" "$W/plan.txt" >/dev/null && ls "$W/plan" | paste -sd, | grep -qx a.txt && cat "$W/plan/a.txt")"

step io-verified-copy "bytes=2097177|size=2097177|selector=0x101|identical" "$(head -c 2097177 /dev/urandom > "$W/io.in" && { "$(dirname "$C")/qpktool" io copy --unit-flags 0x84 --piece 4096 "$W/io.in" "$W/io.out" && "$(dirname "$C")/qpktool" io stat --unit-flags 0x84 "$W/io.out"; } | tr '\n' '|')$(cmp -s "$W/io.in" "$W/io.out" && echo identical)"
step qpk-hash "index=0x0f74bb2d|same" "$(Q=${QPKTOOL:-build/normal/bin/qpktool}; "$Q" hash 'Data\Sound.wav' | head -1 | tr -d '\n'; [ "$("$Q" hash 'Data\Sound.wav')" = "$("$Q" hash 'data/SOUND.WAV')" ] && echo '|same')"
step qpk-write "fast|files=2 bad=0 unnamed=0 unknown=0|identical" "$(Q=${QPKTOOL:-build/normal/bin/qpktool}; mkdir -p "$W/qsrc/Data" "$W/qone" && seq 1 20000 > "$W/qsrc/Data/a.txt" && head -c 9000 /dev/urandom > "$W/qsrc/b.bin" && echo x > "$W/qone/x" && "$Q" create "$W/n.qpk" "$W/qsrc" --flags-rule '*.txt=0x30200' && "$Q" create "$W/m.qpk" "$W/qone" && "$Q" copy "$W/n.qpk" 'b.bin' "$W/m.qpk" | tr '\n' '|' && "$Q" verify "$W/n.qpk" | paste -sd' ' - | tr -d '\n' && "$Q" cat "$W/m.qpk" b.bin | cmp -s - "$W/qsrc/b.bin" && echo '|identical')"

step qpk-extract "written=2 skipped=0 failed=0|identical" "$(Q=${QPKTOOL:-build/normal/bin/qpktool}; mkdir -p "$W/rx/Data" && printf 'hello' > "$W/rx/Data/a.txt" && head -c 9000 /dev/zero > "$W/rx/z.bin" && python3 Tests/Source/Packages/Quarry/qpkref.py mk --from "$W/rx" "$W/rx.qpk" >/dev/null && "$Q" extract "$W/rx.qpk" "$W/rx.out" | tr '\n' '|' && diff -r "$W/rx" "$W/rx.out" >/dev/null && echo identical)"
step patch "ok=1|identical" "$(Q=${QPKTOOL:-build/normal/bin/qpktool}; head -c 20000 /usr/share/common-licenses/GPL-3 > "$W/old" && tac "$W/old" > "$W/new" && bsdiff "$W/old" "$W/new" "$W/p.std" && python3 Tests/Source/Packages/Util/Patch/bsdiff_convert.py --form bsd0 --wrap v2 "$W/old" "$W/new" "$W/p.std" "$W/p.ptch" && "$Q" patch apply "$W/old" "$W/p.ptch" "$W/out" | head -1)|$(cmp -s "$W/out" "$W/new" && echo identical)"
step script-parse "Installer::Log|DeleteFile|OpenRepackTarget|BeginNonfatal|Repack|EndNonfatal|CloseRepackTarget|result 2:" "$("${ENGINETOOL:-build/normal/bin/enginetool}" parse --record Tests/Installer/Fixtures/Scripts/move.xml | awk '{print ($1 == "result") ? $1 " " $2 : $1}' | paste -sd'|')"
step run "outcome: success|Hello from the installer.|MESSAGE: The installation completed successfully." "$(E=${ENGINETOOL:-build/normal/bin/enginetool}; R=Tests/Installer/Fixtures/Runs; mkdir -p "$W/run" && printf '%s|' "$("$E" run $R/basic/InstallerFileList.xml --target "$W/run" --localization $R/Localization.xml --errors "$W/run.log")" && printf '%s|' "$(cat "$W/run/readme.txt")" && grep '^MESSAGE: ' "$W/run.log" | tr -d '\r')"

# The product's main job: the built-in sample product installed by the real
# installer, headless (the terminal front end in line mode answers every
# question with its default), into a temporary folder.
sample_install() {
    local S="build/normal/sample/Corvalde Sample.app" T status temp before
    T=$(mktemp -d)
    temp=$("${CORETOOL:-build/normal/bin/coretool}" path temp-items | sed 's/^[a-z-]*=//')
    before=$(ls "$temp" 2>/dev/null | grep -c 'Corvalde Installer Temporary Data - ')
    (umask 022 && CORVALDE_UI=terminal "$S/Contents/MacOS/corvalde-installer" --destination "$T/Sample/" \
        --errors "$T/messages.log" </dev/null >"$T/out" 2>&1)
    status=$?
    printf 'exit=%s|' "$status"
    # The install log is new every run: it must be there, and the rest is
    # exactly the expected tree.
    Tests/Installer/Tools/manifest.sh "$T/Sample" > "$T/manifest"
    grep -q '^Corvalde Sample Install Log.html f ' "$T/manifest" &&
        grep -v '^Corvalde Sample Install Log.html f ' "$T/manifest" | cmp -s - Installer/Sample/expected.manifest &&
        printf 'manifest=same|'
    grep -q '^MESSAGE: Corvalde Sample was installed successfully.' "$T/messages.log" && printf 'message=yes|'
    printf 'new-temp=%s' "$(($(ls "$temp" 2>/dev/null | grep -c 'Corvalde Installer Temporary Data - ') - before))"
    rm -rf "$T"
}
step sample "exit=0|manifest=same|message=yes|new-temp=0" "$(sample_install)"

if [ "$bad" -ne 0 ]; then
    echo "example failed"
    exit 1
fi
echo "example ok"
