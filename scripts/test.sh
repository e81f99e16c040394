#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three times: optimised, under
# AddressSanitizer + UndefinedBehaviorSanitizer, and under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
status=0
for build in release asan tsan; do
  echo "== $build build"
  "$root/scripts/build.sh" "$build" -DQZ_BUILD_TESTS=ON
  echo "== $build tests"
  ctest --test-dir "$root/build/$build" --output-on-failure -j 2 --timeout 300 || status=1
done
# The fuzz targets, each for a bounded time (FUZZ_SECONDS, 30 s by default), in a clang build of their own.
echo "== fuzz"
bash "$root/fuzz/run.sh" || status=1
exit $status
