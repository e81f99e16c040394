#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >&2
"$root/scripts/build.sh" release -DQZ_BUILD_TESTS=OFF >&2
exec "$root/build/release/qz_tls_client/qz_tls_client" "$@"
