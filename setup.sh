#!/usr/bin/env bash
# Installs the packages, builds the normal preset and runs the example.
set -euo pipefail
cd "$(dirname "$0")"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
mapfile -t packages < <(grep -v '^\s*\(#\|$\)' .ci/packages)
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"

cmake --preset normal
cmake --build --preset normal -j"$(nproc)"
# "ctest --test-dir build" runs the normal build's tests.
printf 'subdirs("normal")\n' > build/CTestTestfile.cmake
./example.sh
