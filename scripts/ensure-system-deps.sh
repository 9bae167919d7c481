#!/usr/bin/env bash
# Installs the Debian packages the build needs, quietly and only when missing.
set -euo pipefail

# libomp5: LLVM's OpenMP runtime, which a test loads beside GNU's to fork under it.
packages=(cmake g++ make ccache libeigen3-dev libfmt-dev libgtest-dev libbenchmark-dev libomp5)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
