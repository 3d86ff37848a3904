#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite. Fails when a
# stage fails or runs no test at all.
#
#   bash scripts/test.sh [stage...]
#
# Stages, run in the order given (default: plain):
#   plain  everything, tests included, into build/ (or $BUILD_DIR); the whole
#          suite, real containers included
#   asan   the whole suite again under ASan and UBSan (clang), in build-asan/;
#          every process, plugin children included, writes its reports to
#          build-asan/sanitizer-reports/, and any report fails the stage
#   tsan   the suites that do not pass through gRPC under TSan (clang), in
#          build-tsan/, with zero reports; their real-container cases stay out
#   fuzz   every fuzz target for $FUZZ_SECONDS (default 60) seconds, in
#          build-fuzz/ (scripts/fuzz.sh)
#   all    plain asan tsan fuzz (what CI runs)
#
# Tests that make real containers need root; they run one suite at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_jobs=${BUILD_JOBS:-$(nproc)}

# The suites whose code never passes through gRPC: TSan reports through
# Debian's uninstrumented gRPC and abseil would be noise.
tsan_suites=(logging_test eventer_test common_test stats_test lxc_tasks_test
             lxc_driver_base_test lxc_container_test lxc_tasks_real_test)
# Their cases with real containers stay out: a container runs under a monitor
# that the test forks and re-executes, TSan's runtime starts a thread of its
# own in every forked child, and liblxc refuses to start a container from a
# process with more than one thread.
tsan_excluded='^(RealContainerTest|RealTasksTest)\.'

run_ctest() {
  ctest --no-tests=error --output-on-failure -j "$(nproc)" --timeout 600 "$@"
}

# Fails, listing them, when the report directory holds any report.
check_reports() {
  local dir=$1
  local reports=("$dir"/report.*)
  if [ -e "${reports[0]}" ]; then
    echo "sanitizer reports in $dir:" >&2
    for r in "${reports[@]}"; do
      echo "=== $r" >&2
      head -c 20000 "$r" >&2
    done
    return 1
  fi
}

# A build directory configured with another compiler starts afresh: CMake
# would drop the settings given here when it notices the change.
forget_other_compiler() {
  local cache=$1/CMakeCache.txt
  if [ -f "$cache" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-19$' "$cache"; then
    rm -rf "$cache" "$1/CMakeFiles"
  fi
}

configure_sanitized() {
  local dir=$1 sanitize=$2
  shift 2
  forget_other_compiler "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_BENCHMARKS=OFF -DTARVO_BUILD_FUZZERS=OFF \
    -DTARVO_SANITIZE="$sanitize" -DTARVO_SANITIZER_LOG_DIR="$root/$dir/sanitizer-reports" "$@"
}

stage_plain() {
  echo "== plain suite"
  bash scripts/build.sh -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_BENCHMARKS=ON
  (cd "${BUILD_DIR:-build}" && run_ctest)
}

stage_asan() {
  echo "== ASan and UBSan suite"
  local dir=build-asan
  configure_sanitized "$dir" address,undefined
  cmake --build "$dir" -j "$build_jobs"
  rm -rf "$dir/sanitizer-reports" && mkdir -p "$dir/sanitizer-reports"
  local status=0
  (cd "$dir" && run_ctest) || status=$?
  check_reports "$dir/sanitizer-reports" || status=1
  return $status
}

stage_tsan() {
  echo "== TSan suites: ${tsan_suites[*]}"
  local dir=build-tsan
  configure_sanitized "$dir" thread
  cmake --build "$dir" -j "$build_jobs" --target "${tsan_suites[@]}"
  rm -rf "$dir/sanitizer-reports" && mkdir -p "$dir/sanitizer-reports"
  local labels
  labels="^($(IFS='|'; echo "${tsan_suites[*]}"))\$"
  local status=0
  (cd "$dir" && run_ctest -L "$labels" -E "$tsan_excluded") || status=$?
  check_reports "$dir/sanitizer-reports" || status=1
  return $status
}

stage_fuzz() {
  echo "== fuzz targets, ${FUZZ_SECONDS:-60} s each"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
}

stages=("$@")
if [ ${#stages[@]} -eq 0 ]; then stages=(plain); fi
if [ "${stages[*]}" = all ]; then stages=(plain asan tsan fuzz); fi
for stage in "${stages[@]}"; do
  case "$stage" in
    plain | asan | tsan | fuzz) ;;
    *) echo "unknown stage: $stage (plain, asan, tsan, fuzz or all)" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
for stage in "${stages[@]}"; do
  "stage_$stage"
done
