#!/usr/bin/env bash
# Builds and installs the brantle package (both extension modules) into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure-system-deps.sh
bash scripts/ensure-python-env.sh
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation . >/dev/null
