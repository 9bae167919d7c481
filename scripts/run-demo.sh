#!/usr/bin/env bash
# The main job: installs what is missing, builds the brantle package into .venv,
# then evaluates an ansatz over batches of parameter sets (examples/evaluate_batch.py).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-python-package.sh
.venv/bin/python examples/evaluate_batch.py
