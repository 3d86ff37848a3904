#!/usr/bin/env bash
# The main job: the bundled test host launches the plugin, configures it,
# fingerprints the node and runs one busybox task through its whole life.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCHMARKS=OFF
build_dir="${BUILD_DIR:-build}"
exec "$build_dir/testhost/tarvo-testhost" demo \
  --plugin "$build_dir/main/tarvo-driver-lxc" \
  --task testhost/examples/busybox-task.json "$@"
