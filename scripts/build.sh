#!/usr/bin/env bash
# Configures and builds one flavour into build/<name>.
#   scripts/build.sh release            optimised build
#   scripts/build.sh asan               address + undefined-behaviour sanitizers
#   scripts/build.sh tsan               thread sanitizer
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
cmake -S "$root" -B "$root/build/$name" -G Ninja "${flags[@]}" "$@" >/dev/null
cmake --build "$root/build/$name" -j "$(nproc)"
