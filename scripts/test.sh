#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suite in Release, then again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the Python package
# built into .venv with its pytest suite. PYTHON=/path/to/python3.X tests the
# package on that interpreter, in .venv-3.X (see python-venv.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python-venv.sh
export PYTHON VENV

bash scripts/ensure-system-deps.sh
jobs=$(nproc)
# ccache lets the package build below reuse the core library objects compiled here,
# the device code of the CUDA backend among them.
export CMAKE_CXX_COMPILER_LAUNCHER=ccache
# Paths inside the checkout are hashed relative to it, so a fresh clone in another
# folder reuses what an earlier build on this machine compiled.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
export CMAKE_CUDA_COMPILER_LAUNCHER=ccache
# scikit-build-core would build the package with Python's configured compiler
# name (g++); under the name CMake picks for the builds below (c++), ccache finds
# the core library objects the Release build compiled.
export CXX="${CXX:-c++}"

echo "== C++ tests (Release) =="
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$jobs" >/dev/null
ctest --test-dir build/release --output-on-failure -j"$jobs"

echo "== C++ tests (AddressSanitizer + UndefinedBehaviorSanitizer) =="
# -O1 keeps the sanitized build quick to compile and still fast enough to run.
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DHEXLUME_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j"$jobs" >/dev/null
ctest --test-dir build/sanitize --output-on-failure -j"$jobs"

echo "== Python tests =="
bash scripts/install-python-package.sh
# Python's debug allocator catches a binding that reads an object already freed.
PYTHONMALLOC=debug "$VENV/bin/python" -m pytest -q python/tests
