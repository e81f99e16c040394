#!/usr/bin/env bash
# Installs the Debian packages that are missing, only those.
#   scripts/setup.sh        everything: the build, the test suite, its outside peers and the fuzzing compiler
#   scripts/setup.sh run    only what building and running the program needs
set -euo pipefail
# The trust store serves servers that are named without a pinned fingerprint.
run_packages=(g++ cmake ninja-build libasio-dev libssl-dev libspdlog-dev libfmt-dev zlib1g-dev ca-certificates)
# The interoperability suite's servers: Go's crypto/tls, Java's JSSE, wolfSSL, Mbed TLS and Botan.
test_packages=(pkg-config openssl libgtest-dev googletest tar gzip procps clang libclang-rt-14-dev libgnutls28-dev
  golang-go default-jdk-headless libwolfssl-dev libmbedtls-dev botan)
case "${1:-all}" in
  run) packages=("${run_packages[@]}") ;;
  all) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "unknown package set: $1 (run or all)" >&2; exit 2 ;;
esac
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
