#!/usr/bin/env bash
# Installs what is needed, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite through CTest;
# then builds the ThreadSanitizer tests (targets *_tsan_tests) in a tree of
# their own and runs them; last, the fuzz stage (scripts/fuzz.sh: the
# libFuzzer targets built with clang in build/fuzz, their corpus of earlier
# crashes replayed, each run for a fixed time).  Extra arguments go to the main ctest run (for
# example -R Gpt).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/install-deps.sh
jobs=$(nproc)
status=0

# The privileged tests (label privileged) run the production helper, set-user-ID
# root in a layout, as a test user: the helper comes from a release tree of its
# own (never a sanitised build), and the user with a home is made when missing.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSEL_TESTS=OFF -DTAMSEL_BENCH=OFF
cmake --build build/release -j"$jobs" --target tamsel_helper
if [ "$(id -u)" = 0 ] && ! getent passwd tamsel-test >/dev/null; then
  useradd --create-home --user-group --shell /usr/sbin/nologin tamsel-test
fi

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMSEL_SANITIZE=ON \
  "-DTAMSEL_PRODUCTION_HELPER=$here/build/release/app-common/KXApp/helper/tool/Tamsel Helper"
cmake --build build/test -j"$jobs"
ctest --test-dir build/test --output-on-failure --no-tests=error -j"$jobs" -LE tsan "$@" || status=1

tsan_targets=$(cmake --build build/test --target help | sed -n 's/^\([A-Za-z0-9_]*_tsan_tests\):.*/\1/p' | sort -u)
if [ -n "$tsan_targets" ]; then
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMSEL_TSAN=ON -DTAMSEL_BENCH=OFF
  # shellcheck disable=SC2086
  cmake --build build/tsan -j"$jobs" --target $tsan_targets
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L tsan || status=1
fi
scripts/fuzz.sh || status=1
exit $status
