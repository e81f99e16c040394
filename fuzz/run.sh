#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build/fuzz and runs each for a bounded time, starting
# from its seed corpus in fuzz/corpus/<target>. Fails when any target crashes, leaks or breaks one of
# its invariants; the input that did it is left in build/fuzz/artifacts/<target>/.
#   fuzz/run.sh                      every target, FUZZ_SECONDS (default 30) each
#   FUZZ_SECONDS=300 fuzz/run.sh endpoint
# Inputs the fuzzer finds interesting collect in build/fuzz/corpus/<target>, so later local runs go
# on from there; the seeds in the repository stay as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
seconds=${FUZZ_SECONDS:-30}
targets=("$@")
((${#targets[@]})) || targets=(command_line server_name endpoint fingerprint certificate_message line_format)

echo "== fuzz build"
CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

export UBSAN_OPTIONS=print_stacktrace=1
status=0
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  log="$build/$target.log"
  mkdir -p "$work" "$artifacts"
  if "$build/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    echo "fuzz $target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" || echo done), no failure"
  else
    echo "fuzz $target: FAILED (full log: $log)"
    grep -E -A40 '^==[0-9]+==ERROR|invariant broken|runtime error|deadly signal|ERROR: libFuzzer' "$log" | head -60
    ls "$artifacts" | sed "s|^|  input: $artifacts|"
    status=1
  fi
done
exit $status
