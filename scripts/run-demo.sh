#!/usr/bin/env bash
# The main job: installs what is missing, builds the brantle package into .venv,
# then runs the VQE demo for H2 (examples/vqe_h2.py).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python-venv.sh
export PYTHON VENV

bash scripts/install-python-package.sh
"$VENV/bin/python" examples/vqe_h2.py
