#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, only those that are missing.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libasio-dev libssl-dev openssl libspdlog-dev libfmt-dev
          zlib1g-dev libgtest-dev googletest tar gzip procps clang libclang-rt-14-dev libgnutls28-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
