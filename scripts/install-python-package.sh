#!/usr/bin/env bash
# Builds and installs the brantle package (both extension modules) into .venv,
# or into the environment that PYTHON and VENV name (see python-venv.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python-venv.sh
export PYTHON VENV

bash scripts/ensure-system-deps.sh
bash scripts/ensure-python-env.sh
"$VENV/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation . >/dev/null
