#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. Tests that
# make real containers need root; they run one suite at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)" --timeout 600
