#!/usr/bin/env bash
# Creates the virtual environment (.venv, or the one PYTHON and VENV name: see
# python-venv.sh) with the Python build and test tools, quietly and only when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python-venv.sh

if [ ! -x "$VENV/bin/python" ]; then
  "$PYTHON" -m venv "$VENV"
fi
if ! "$VENV/bin/python" -c "import numpy, pytest, pybind11, scikit_build_core" >/dev/null 2>&1; then
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check numpy pytest pybind11 scikit-build-core
fi
