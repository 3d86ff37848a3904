#!/usr/bin/env bash
# Configures and builds the project into build/ (or $BUILD_DIR), with
# $BUILD_JOBS parallel jobs (default: the CPU count).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@"
cmake --build "$build_dir" -j "${BUILD_JOBS:-$(nproc)}"
