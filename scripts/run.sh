#!/usr/bin/env bash
# Installs what is needed, builds Tamsel (release configuration) and runs it.
# Arguments go to the program.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSEL_TESTS=OFF -DTAMSEL_BENCH=OFF
cmake --build build/release -j"$(nproc)"
exec build/release/tools/tamsel-cli "$@"
