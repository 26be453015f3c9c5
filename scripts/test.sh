#!/usr/bin/env bash
# Installs what is needed, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite through CTest.
# Extra arguments go to ctest (for example -R Gpt or -L hfs-rig).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMSEL_SANITIZE=ON
cmake --build build/test -j"$jobs"
cd build/test
ctest --output-on-failure --no-tests=error -j"$jobs" "$@"
