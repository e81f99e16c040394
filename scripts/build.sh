#!/usr/bin/env bash
# Configures and builds one flavour into build/<name>; further arguments go to the configure step,
# except "--target NAME", which builds that target alone instead of everything.
#   scripts/build.sh release            optimised build
#   scripts/build.sh asan               address + undefined-behaviour sanitizers
#   scripts/build.sh tsan               thread sanitizer
#   scripts/build.sh release -DQZ_BUILD_TESTS=OFF --target qz_tls_client
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:-release}
case "$name" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_SANITIZE=address,undefined) ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_SANITIZE=thread) ;;
  *) echo "unknown build: $name" >&2; exit 2 ;;
esac
shift || true
targets=()
while (($#)); do
  if [[ $1 == --target ]]; then
    (($# >= 2)) || { echo "--target needs a name" >&2; exit 2; }
    targets+=(--target "$2")
    shift 2
  else
    flags+=("$1")
    shift
  fi
done
cmake -S "$root" -B "$root/build/$name" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$root/build/$name" -j "$(nproc)" "${targets[@]}"
