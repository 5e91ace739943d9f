#!/usr/bin/env bash
# Builds the fuzz preset, makes the seeds and runs every fuzz target for
# SECONDS (default 60) side by side. Prints one line per target,
#   target=NAME execs=N findings=K
# keeps each finding under build/fuzz/findings/NAME/ and the growing corpus
# under build/fuzz/corpus/NAME/, and exits 1 when any target found anything
# (or could not run).
set -euo pipefail
cd "$(dirname "$0")"

seconds=${1:-60}
case $seconds in
'' | *[!0-9]*)
    echo "usage: $0 [SECONDS]" >&2
    exit 64
    ;;
esac

targets=(fuzz_archive_read fuzz_archive_patched fuzz_codec fuzz_codec_roundtrip fuzz_patch fuzz_script fuzz_prefs
    fuzz_symbols fuzz_message fuzz_user_dirs fuzz_archive_signature fuzz_script_elements
    fuzz_attribute_numbers fuzz_uninstall fuzz_sidecar fuzz_version fuzz_url_response fuzz_url_escape
    fuzz_ogg_wav fuzz_command_line fuzz_install_path fuzz_manifest fuzz_apply_patch)
build=build/fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"${FUZZ_BUILD_JOBS:-$(nproc)}" >/dev/null
python3 Tests/Fuzz/seeds.py "$build/bin/qpktool" "$build/seeds" >/dev/null

mkdir -p "$build/logs"
stamp=$build/logs/.started
touch "$stamp"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1
pids=()
for name in "${targets[@]}"; do
    mkdir -p "$build/corpus/$name" "$build/findings/$name"
    dict=()
    [ -f "Tests/Fuzz/$name.dict" ] && dict=("-dict=Tests/Fuzz/$name.dict")
    # stdout and stderr of the code under test are closed (-close_fd_mask):
    # the libraries' warnings about damaged input would cost more than the
    # parsing. Reports still reach the log.
    timeout $((seconds + 120)) "$build/bin/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/findings/$name/" "${dict[@]}" \
        "$build/corpus/$name" "$build/seeds/$name" >"$build/logs/$name.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    name=${targets[$i]}
    rc=0
    wait "${pids[$i]}" || rc=$?
    log=$build/logs/$name.log
    # The final statistics, or after a finding the last progress line.
    execs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -n 1)
    [ -n "$execs" ] || execs=0
    findings=$(find "$build/findings/$name" -type f -newer "$stamp" | wc -l)
    echo "target=$name execs=$execs findings=$findings"
    if [ "$findings" -ne 0 ]; then
        # What the finding was and where, so that a CI log alone tells.
        grep -m 1 -A 24 -E '^==[0-9]+== ?ERROR|^ALARM|^SUMMARY' "$log" | sed "s/^/$name: /" >&2 || true
        status=1
    elif [ "$rc" -ne 0 ]; then
        echo "$name: exited with $rc without a finding; see $log" >&2
        status=1
    fi
done
exit $status
