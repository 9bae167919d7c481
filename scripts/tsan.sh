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
./build/tsan/tests/hexlume_tests --gtest_brief=1 --gtest_filter="${1:-*}"
