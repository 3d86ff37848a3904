#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ and runs each of them
# for a while; fails when a target finds a crash or a broken property.
#
#   bash scripts/fuzz.sh [seconds] [target...]
#
# seconds: how long each target runs (default 60). Targets are the
# directories of fuzz/ (default: all of them). At most $FUZZ_JOBS targets
# run at once (default: the CPU count, at most 4). Each target starts from
# its seed corpus in fuzz/<target>/corpus/ and keeps the inputs it adds in
# build-fuzz/corpus/<target>/; a failing input is left in
# build-fuzz/artifacts/<target>/ and libFuzzer's log in
# build-fuzz/logs/<target>.log. Prints each target's executions.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
dir=build-fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/*/; do
    [ -f "$d/CMakeLists.txt" ] && targets+=("$(basename "$d")")
  done
fi
jobs=${FUZZ_JOBS:-$(nproc)}
if [ "$jobs" -gt 4 ]; then jobs=4; fi

# Configured with another compiler: start afresh, as CMake would drop the
# settings given here when it notices the change.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-19$' "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCHMARKS=OFF -DTARVO_BUILD_FUZZERS=ON
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_fuzzer"); done
cmake --build "$dir" -j "${BUILD_JOBS:-$(nproc)}" --target "${build_targets[@]}"

run_one() {
  local t=$1
  local corpus=$dir/corpus/$t artifacts=$dir/artifacts/$t/
  mkdir -p "$corpus" "$artifacts" "$dir/logs"
  local status=0
  "$dir/fuzz/$t/${t}_fuzzer" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "fuzz/$t/corpus" >"$dir/logs/$t.log" 2>&1 ||
    status=$?
  echo "$status" >"$dir/logs/$t.status"
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$dir/logs/$t.status"
  run_one "$t" &
done
wait

status=0
for t in "${targets[@]}"; do
  if [ "$(cat "$dir/logs/$t.status" 2>/dev/null)" = 0 ]; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/logs/$t.log" | tail -1)
  printf '%-16s %s: %s executions in %s s\n' "$t" "$result" "${execs:-?}" "$seconds"
  if [ "$result" = FAILED ]; then tail -n 60 "$dir/logs/$t.log" >&2; fi
done
exit $status
