#!/usr/bin/env bash
# ThreadSanitizer run of the C++ suite. Slow, so not part of scripts/test.sh.
#
# Built with clang against LLVM's OpenMP runtime: its Archer tool
# (libarcher.so, loaded through OMP_TOOL_LIBRARIES) reports OpenMP's own
# barriers, reductions and task joins to ThreadSanitizer, so the parallel loops
# are checked along with the suite's threaded tests (several threads running
# exact, noisy and gradient calls at once) without false reports from an
# uninstrumented runtime. Without the CUDA backend: device code cannot be
# instrumented, and its host side would link GCC's ThreadSanitizer runtime
# beside clang's.
#
# Each test runs in a process of its own, JOBS at a time, and ends at a time
# limit (TEST_TIMEOUT seconds): a race stops only its own test, and a hang fails
# its test instead of the run. Tests that this pairing of tools cannot run are
# left out, each with its reason printed.
#
# Usage: scripts/tsan.sh [gtest filter]   (default: the whole suite)
set -euo pipefail
cd "$(dirname "$0")/.."

llvm_lib=$(dirname "$(readlink -f "$(command -v clang++)")")/../lib
archer="$llvm_lib/libarcher.so"
if [[ ! -f "$archer" ]]; then
  echo "tsan.sh: needs clang with LLVM's OpenMP runtime and its Archer tool ($archer not found)" >&2
  exit 1
fi

export CMAKE_CXX_COMPILER_LAUNCHER=ccache
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  -DHEXLUME_BUILD_BENCHMARKS=OFF -DHEXLUME_CUDA=OFF >/dev/null
cmake --build build/tsan -j"${JOBS:-4}" --target hexlume_tests >/dev/null

export OMP_TOOL_LIBRARIES="$archer"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=$PWD/scripts/tsan-suppressions.txt ${TSAN_OPTIONS:-}"
export ARCHER_OPTIONS="verbose=1"
# Keeps the teams small: the point is interleavings, not speed.
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-4}"

# Tests left out, and why (a gtest pattern, then the reason).
left_out=(
  "CallTeam.AForkInside*|forks inside an OpenMP region: LLVM's runtime starts afresh in the child, which then fails the runtime's own check (kmp_csupport.cpp: serial_team->t.t_serialized) as it leaves that region, as any program does"
  "ForkedChild.ChildOfAProcessOnLlvmsOpenMPRuntimeRunsItsLoops|loads LLVM's runtime beside GNU's, for the GCC build; here it is the only runtime"
  "ForkedChild.ChildRunsItsLoopsOnOneThreadWhateverRanBeforeTheFork|starts OpenMP teams in a child forked by a process with threads: ThreadSanitizer allows that only with die_after_fork=0, and then Archer, in the state the child inherits, crashes"
  "AddressSpaceLimit.ATeamStartsOnlyTheThreadsThatFit|counts thread stacks under an address-space limit, which ThreadSanitizer's own per-thread memory takes from"
  "AddressSpaceLimit.AFailedAllocationGivesTheCacheBackAndTriesAgain|needs an allocation to fail under an address-space limit: ThreadSanitizer's allocator ends the process instead"
  "AddressSpaceLimit.AGraphStartsWithoutItsReservationWhenItDoesNotFit|needs an allocation to fail under an address-space limit: ThreadSanitizer's allocator ends the process instead"
  "CallThreadMasks.ACallLeavesEveryMaskAsItFoundItAndItsValueAlone|LLVM's runtime sets the mask of a thread that starts its first team after the runtime started to the whole machine, as in any program"
)
# Tests that start threads in a child forked from a process with threads. There
# ThreadSanitizer stops checking the forking thread and lets new threads start
# only with die_after_fork=0; the parent's side is checked as usual.
after_fork=(
  "ForkedChild.ChildKeepsHeldWhatTheForkingThreadHeldUntilItLetsGo"
  "ForkedChild.ChildThreadsHoldNothingThatAThreadOfTheParentHeld"
  "ForkInsideLoops.TheCallingThreadChecksTheTilesOfAnOracleNobodyTook"
)
# Tests whose fork waits for a lock that another thread lets go of and then ends:
# when that thread has ended before the fork but is joined only after it, the
# child inherits it unjoined, and ThreadSanitizer reports it as the child's leak.
unjoined_at_fork=(
  "ForkedChild.ForkWaitsForEachProcessLockAndTheChildFindsItFree"
  "ForkedChild.ChildDrawsWhenTheForkComesDuringAnEnginesFirstSeeding"
)

bin=build/tsan/tests/hexlume_tests
logs=build/tsan/test-logs
rm -rf "$logs" && mkdir -p "$logs"

matches() { # matches NAME PATTERN: a gtest pattern with * and ?
  [[ "$1" == $2 ]]
}

mapfile -t tests < <("$bin" --gtest_list_tests --gtest_filter="${1:-*}" |
  awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
runs=()
for test in "${tests[@]}"; do
  reason=""
  for entry in "${left_out[@]}"; do
    if matches "$test" "${entry%%|*}"; then reason="${entry#*|}"; fi
  done
  if [[ -n "$reason" ]]; then
    echo "left out: $test: $reason"
    continue
  fi
  options=""
  for entry in "${after_fork[@]}"; do
    if matches "$test" "$entry"; then options="die_after_fork=0"; fi
  done
  for entry in "${unjoined_at_fork[@]}"; do
    if matches "$test" "$entry"; then options="${options:+$options }report_thread_leaks=0"; fi
  done
  runs+=("$test${options:+ $options}")
done

echo "running ${#runs[@]} tests, ${JOBS:-4} at a time, each within ${TEST_TIMEOUT:-900} s"
export bin logs
printf '%s\n' "${runs[@]}" | xargs -P "${JOBS:-4}" -L 1 bash -c '
  log="$logs/${1//\//_}"
  TSAN_OPTIONS="$TSAN_OPTIONS ${*:2}" timeout -k 10 "${TEST_TIMEOUT:-900}" "$bin" --gtest_filter="$1" >"$log.log" 2>&1
  status=$?
  if [[ $status -eq 124 || $status -eq 137 ]]; then
    echo "TIMED OUT: $1"
  elif [[ $status -ne 0 ]]; then
    echo "FAILED: $1 (status $status)"
  fi
  echo "$status" >"$log.status"
' run || true

failed=0
for run in "${runs[@]}"; do
  test=${run%% *}
  log="$logs/${test//\//_}"
  if [[ "$(cat "$log.status" 2>/dev/null)" != 0 ]]; then
    failed=$((failed + 1))
    echo "== $test =="
    tail -n 60 "$log.log" 2>/dev/null || echo "(no output)"
  fi
done
echo "tsan.sh: $((${#runs[@]} - failed)) of ${#runs[@]} tests passed; logs in $logs"
[[ $failed -eq 0 ]]
