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

# The authorisation tests ask polkitd (on the system bus) about the helper's
# policy: as root, the policy is installed and the bus is started unless it
# runs (a bus started here starts polkitd itself when first asked, and
# polkitd ends with it); polkitd is started here only when a running bus has
# none.  What this script started is stopped by its PID.
started_pids=()
stop_started() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
}
trap stop_started EXIT
if [ "$(id -u)" = 0 ] && [ -x /usr/lib/polkit-1/polkitd ]; then
  install -m 0644 resources/packaging/com.osgrove-systems.tamsel.policy /usr/share/polkit-1/actions/
  if ! dbus-send --system --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    mkdir -p /run/dbus
    rm -f /run/dbus/system_bus_socket
    started_pids+=("$(dbus-daemon --system --nopidfile --fork --print-pid | head -n 1)")
  fi
  if ! pkaction --action-id com.osgrove-systems.tamsel.admin >/dev/null 2>&1; then
    /usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
    started_pids+=("$!")
    for _ in $(seq 100); do
      pkaction --action-id com.osgrove-systems.tamsel.admin >/dev/null 2>&1 && break
      sleep 0.1
    done
  fi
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
