#!/usr/bin/env bash
# Installs what building and running the program needs and is missing, builds the release binary
# alone and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" run >&2
"$root/scripts/build.sh" release -DQZ_BUILD_TESTS=OFF --target qz_tls_client >&2
exec "$root/build/release/qz_tls_client/qz_tls_client" "$@"
