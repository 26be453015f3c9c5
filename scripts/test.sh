#!/usr/bin/env bash
# Installs what is needed, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite through CTest;
# then builds the ThreadSanitizer tests (targets *_tsan_tests) in a tree of
# their own and runs them; last, the fuzz stage (scripts/fuzz.sh: the
# libFuzzer targets built with clang in build/fuzz, their corpus of earlier
# crashes replayed, then fuzzing for a time budget the targets share).
# Extra arguments go to the main ctest run (for example -R Gpt).  Every
# stage prints its wall-clock and CPU time ("stage ...:" lines).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

# As root the run gets a system bus and polkitd of its own: the script goes
# on in a private mount namespace where a tmpfs hides the machine's
# /run/dbus (and an empty /etc/polkit-1/rules.d the machine's rules), so
# the bus and polkitd started below are the ones at the standard address for
# every test, and nothing outside the run can stop or restart them, nor see
# the rules the tests write.
if [ "$(id -u)" = 0 ] && [ -z "${TAMSEL_TEST_NAMESPACE:-}" ] && command -v unshare >/dev/null &&
   [ -x /usr/lib/polkit-1/polkitd ] && command -v dbus-daemon >/dev/null; then
  export TAMSEL_TEST_NAMESPACE=1
  exec unshare --mount --propagation private -- bash "$0" "$@"
fi

# stage NAME COMMAND...: runs COMMAND and prints its wall-clock time and the
# CPU time of its processes (user, system) as "stage NAME: ..."; the times
# are those of the shell (or subshell) running it.
child_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat")
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo "${14} ${15}"
}
stage() {
  local name=$1 rc=0 t0 u0 s0 u1 s1 hz me=$BASHPID
  shift
  t0=$EPOCHREALTIME
  read -r u0 s0 < <(child_ticks "$me")
  "$@" || rc=$?
  read -r u1 s1 < <(child_ticks "$me")
  hz=$(getconf CLK_TCK)
  awk -v n="$name" -v t0="$t0" -v t1="$EPOCHREALTIME" -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v hz="$hz" -v rc=$rc \
    'BEGIN { printf "stage %s: %.1f s wall, %.1f s user, %.1f s system%s\n", n, t1 - t0, u / hz, s / hz, rc ? " (failed)" : "" }' >&2
  return $rc
}
start=$SECONDS

stage install scripts/install-deps.sh
jobs=$(nproc)
status=0

# The privileged tests (label privileged) run the production helper, set-user-ID
# root in a layout, as a test user: the helper comes from a release tree of its
# own (never a sanitised build), and the user with a home is made when missing.
stage "release configure" cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSEL_TESTS=OFF -DTAMSEL_BENCH=OFF
stage "release build" cmake --build build/release -j"$jobs" --target tamsel_helper
if [ "$(id -u)" = 0 ] && ! getent passwd tamsel-test >/dev/null; then
  useradd --create-home --user-group --shell /usr/sbin/nologin tamsel-test
fi

# The authorisation tests ask polkitd (on the system bus) about the helper's
# policy: as root, the policy is installed; in the run's own namespace the
# bus and polkitd are started here (and stopped by their PIDs at the end).
# Outside one (not root, or no unshare) a bus and a polkitd are started only
# when none runs.
started_pids=()
stop_started() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
}
trap stop_started EXIT
polkit_owned() {
  dbus-send --system --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q 'boolean true'
}
if [ "$(id -u)" = 0 ] && [ -x /usr/lib/polkit-1/polkitd ]; then
  install -m 0644 resources/packaging/com.osgrove-systems.tamsel.policy /usr/share/polkit-1/actions/
  if [ -n "${TAMSEL_TEST_NAMESPACE:-}" ]; then
    mount -t tmpfs -o mode=0755 tamsel-run-dbus /run/dbus
    # The run's polkitd reads only the rules the tests write.
    rules=/etc/polkit-1/rules.d
    if [ -d "$rules" ]; then
      owner=$(stat -c %u:%g "$rules")
      mount -t tmpfs -o mode=0700 tamsel-polkit-rules "$rules"
      chown "$owner" "$rules"
    fi
  fi
  if ! dbus-send --system --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    mkdir -p /run/dbus
    rm -f /run/dbus/system_bus_socket
    started_pids+=("$(dbus-daemon --system --nopidfile --fork --print-pid | head -n 1)")
  fi
  if ! polkit_owned; then
    /usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
    started_pids+=("$!")
    for _ in $(seq 100); do
      polkit_owned && pkaction --action-id com.osgrove-systems.tamsel.admin >/dev/null 2>&1 && break
      sleep 0.1
    done
  fi
fi

stage "test configure" cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMSEL_SANITIZE=ON \
  "-DTAMSEL_PRODUCTION_HELPER=$here/build/release/app-common/KXApp/helper/tool/Tamsel Helper"
stage "test build" cmake --build build/test -j"$jobs"
# CTest starts the longest tests first when it knows their times: a tree
# without times of its own (a fresh clone) starts from those recorded in
# tests/ctest-costs.txt, so that the parallel run ends together.  CTest
# keeps its own record of every later run in the tree.
costs=build/test/Testing/Temporary/CTestCostData.txt
if [ ! -s "$costs" ] && [ -f tests/ctest-costs.txt ]; then
  mkdir -p "$(dirname "$costs")"
  grep -v '^#' tests/ctest-costs.txt >"$costs"
fi
# While the main suite runs, the ThreadSanitizer tree and the fuzz tree are
# built at the lowest priority: they use the time the tests spend waiting
# (on tools, X servers, the kernel rig, the helper) and take next to nothing
# from them.  Their output goes to build/background-builds.log, shown after
# the suite.
tsan_targets=$(cmake --build build/test --target help | sed -n 's/^\([A-Za-z0-9_]*_tsan_tests\):.*/\1/p' | sort -u)
background_log=build/background-builds.log
(
  rc=0
  if [ -n "$tsan_targets" ]; then
    if stage "tsan configure" nice -n 19 cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMSEL_TSAN=ON \
         -DTAMSEL_BENCH=OFF; then
      # shellcheck disable=SC2086
      stage "tsan build" nice -n 19 cmake --build build/tsan -j"$jobs" --target $tsan_targets || rc=1
    else
      rc=1
    fi
  fi
  stage "fuzz build" nice -n 19 scripts/fuzz.sh --build-only || rc=1
  exit $rc
) >"$background_log" 2>&1 &
background=$!
stage "test ctest" ctest --test-dir build/test --output-on-failure --no-tests=error -j"$jobs" -LE tsan "$@" || status=1
background_status=0
wait "$background" || background_status=$?
cat "$background_log"
if [ "$background_status" != 0 ]; then
  echo "test.sh: the ThreadSanitizer or fuzz build failed (above)" >&2
  status=1
fi

if [ -n "$tsan_targets" ]; then
  stage "tsan ctest" ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L tsan || status=1
fi
stage fuzz scripts/fuzz.sh || status=1
echo "stage total: $((SECONDS - start)) s wall" >&2
exit $status
