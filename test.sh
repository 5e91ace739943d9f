#!/usr/bin/env bash
# Builds the sanitizer preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")"

cmake --preset sanitize
cmake --build --preset sanitize -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1
# The test scripts import their helpers from the checkout; no caches there.
export PYTHONDONTWRITEBYTECODE=1
export UBSAN_OPTIONS=print_stacktrace=1
# No test looks up the maker's host names or sends a usage report.
export CORVALDE_REGION_HOSTS= CORVALDE_STATS_ENDPOINT=
ctest --test-dir build/sanitize --output-on-failure -j"$(nproc)" --timeout 300
