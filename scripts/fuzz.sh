#!/usr/bin/env bash
# The fuzz stage of the test command: builds the libFuzzer targets of
# tests/fuzz with clang in build/fuzz (-DTAMSEL_FUZZ=ON: ASan, UBSan and
# coverage instrumentation; only the engines and the targets), replays every
# committed input of tests/fuzz-corpus/<target>/, then runs each target for
# the time its share of the stage's budget gives from the seeds it writes
# itself.  Fails when a replay or a run finds a crash, a leak, a timeout or a
# sanitizer report; prints each target's executions.  New findings land in
# build/fuzz/findings/<target>/: copy them into tests/fuzz-corpus/<target>/
# with the fix.
#
# The targets run side by side, as many at once as there are cores
# (TAMSEL_FUZZ_JOBS to change it), and share TAMSEL_FUZZ_BUDGET seconds of
# wall-clock fuzzing (default 120): each gets budget x jobs / targets seconds
# (at least 5), so the stage takes about as long on 2 cores as on 16 and a
# larger machine fuzzes longer.  TAMSEL_FUZZ_SECONDS sets the time per target
# instead.  The replays always run in full.  Arguments name targets to run
# (default all), e.g. scripts/fuzz.sh ntfs fat; --build-only builds the
# targets and stops (scripts/test.sh builds them while the main suite runs).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
parallel=${TAMSEL_FUZZ_JOBS:-$(nproc)}
budget=${TAMSEL_FUZZ_BUDGET:-120}
jobs=${TAMSEL_BUILD_JOBS:-$(nproc)}

built=$SECONDS
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMSEL_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j"$jobs" --target fuzz_targets
echo "fuzz: configure and build took $((SECONDS - built)) s"
if [ "${1:-}" = --build-only ]; then
  exit 0
fi

bin=build/fuzz/tests/fuzz
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(ls tests/fuzz/*_fuzzer.cpp | sed 's|.*/\(.*\)_fuzzer\.cpp|\1|')
fi
if [ -n "${TAMSEL_FUZZ_SECONDS:-}" ]; then
  seconds=$TAMSEL_FUZZ_SECONDS
else
  running=$(( parallel < ${#targets[@]} ? parallel : ${#targets[@]} ))
  seconds=$(( budget * running / ${#targets[@]} ))
  [ "$seconds" -ge 5 ] || seconds=5
fi
echo "fuzz: ${#targets[@]} targets, $parallel at once, $seconds s each"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target: replay, seeds, timed run.  Writes <log dir>/<target>.{replay,run}
# logs and <target>.status (ok, or what failed).
run_target() {
  local t=$1 out=build/fuzz/logs
  local exe=$bin/fuzz_$t corpus=tests/fuzz-corpus/$t
  local seeds=build/fuzz/seeds/$t work=build/fuzz/corpus/$t findings=build/fuzz/findings/$t
  rm -rf "$seeds" "$work"
  mkdir -p "$seeds" "$work" "$findings" "$out"
  if [ ! -x "$exe" ] || [ ! -d "$corpus" ]; then
    echo "missing (no $exe or no $corpus)" >"$out/$t.status"
    return
  fi
  # Replay: each committed input once (README files are not inputs).
  # A failing replay fails the target, but its timed run still goes ahead.
  local inputs=() replay=ok
  mapfile -t inputs < <(find "$corpus" -type f ! -name 'README*' | sort)
  if [ ${#inputs[@]} -gt 0 ] && ! "$exe" -rss_limit_mb=2048 -timeout=60 "${inputs[@]}" >"$out/$t.replay" 2>&1; then
    replay="replay of $corpus failed (see $out/$t.replay)"
  fi
  if ! TAMSEL_FUZZ_SEED_DIR=$seeds "$exe" >"$out/$t.seeds" 2>&1; then
    echo "seeds could not be made (see $out/$t.seeds)" >"$out/$t.status"
    return
  fi
  # The timed run; -max_len keeps the largest seed whole.
  local max_len
  max_len=$(find "$seeds" "$corpus" -type f -printf '%s\n' | sort -n | tail -1)
  if "$exe" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=30 \
      -max_len="$(( max_len > 4096 ? max_len : 4096 ))" -artifact_prefix="$findings/" \
      "$work" "$seeds" >"$out/$t.run" 2>&1; then
    echo "$replay" >"$out/$t.status"
  else
    echo "found a crash: $(ls -t "$findings" | head -1) (see $out/$t.run)" >"$out/$t.status"
  fi
}
export -f run_target
export bin seconds

rm -rf build/fuzz/logs
ran=$SECONDS
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_target "$1"' _ {}
echo "fuzz: replays and runs took $((SECONDS - ran)) s"

status=0
printf '\n%-18s %12s %10s  %s\n' target executions exec/s result
for t in "${targets[@]}"; do
  log=build/fuzz/logs/$t.run
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" 2>/dev/null | tail -1)
  result=$(cat "build/fuzz/logs/$t.status" 2>/dev/null || echo "did not run")
  printf '%-18s %12s %10s  %s\n' "$t" "${runs:--}" "${rate:--}" "$result"
  [ "$result" = ok ] || status=1
done
for t in "${targets[@]}"; do
  if [ "$(cat "build/fuzz/logs/$t.status" 2>/dev/null)" != ok ] && [ -f "build/fuzz/logs/$t.run" ]; then
    echo "---- $t"
    [ -f "build/fuzz/logs/$t.replay" ] && grep -A30 -m1 -E '==ERROR|runtime error|deadly signal' "build/fuzz/logs/$t.replay" | head -40
    grep -A30 -m1 -E '==ERROR|runtime error|deadly signal|SUMMARY' "build/fuzz/logs/$t.run" | head -40 || true
  fi
done
exit $status
