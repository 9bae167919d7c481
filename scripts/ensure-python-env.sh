#!/usr/bin/env bash
# Creates .venv with the Python build and test tools, quietly and only when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
if ! .venv/bin/python -c "import numpy, pytest, pybind11, scikit_build_core" >/dev/null 2>&1; then
  .venv/bin/python -m pip install -q --disable-pip-version-check numpy pytest pybind11 scikit-build-core
fi
