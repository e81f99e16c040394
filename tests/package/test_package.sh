#!/usr/bin/env bash
# Checks what reaches the people who install and run the program.
#
#   test_package.sh manual SOURCE_DIR BINARY    the manual page renders without warnings and
#                                               documents every option of the help screen
#   test_package.sh unit SOURCE_DIR             the systemd unit passes systemd-analyze verify and
#                                               rates an exposure level of 2.5 at most
#   test_package.sh deb BUILD_DIR               the Debian package builds, installs, runs, removes
#
# Exit status 77 means skipped (a tool is missing, not root, or a sanitizer build).
set -euo pipefail

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
cleanup_steps=("rm -rf '$work'")
cleanup() {
  local i
  for ((i = ${#cleanup_steps[@]} - 1; i >= 0; i--)); do eval "${cleanup_steps[i]}" || true; done
}
trap cleanup EXIT

check_manual() {
  local source=$1 binary=$2 page=$1/docs/qz_tls_client.1
  command -v groff >/dev/null || skip "groff is not installed"
  command -v man >/dev/null || skip "man is not installed"

  # -ww enables every warning; -z formats without output. Any line on standard error is a fault.
  local warnings
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
  [[ -z $warnings ]] || fail "groff warnings:"$'\n'"$warnings"
  warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >"$work/page.txt") || fail "man -l failed: $warnings"
  [[ -z $warnings ]] || fail "man -l warnings:"$'\n'"$warnings"
  col -b <"$work/page.txt" >"$work/page.plain"

  local section
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "SERVER IDENTITY" "HOW TO GET A FINGERPRINT" \
                 "EXIT STATUS" FILES "LOG LINES" NOTES EXAMPLES "SEE ALSO"; do
    grep -qx "$section" "$work/page.plain" || fail "the manual has no section $section"
  done

  # The help screen is the short form of the manual: each of its option lines must appear there
  # with the same help text, and its last line must point at the manual. The program creates
  # log/ in its working directory, so it runs in a scratch one.
  local help status=0
  help=$(cd "$work" && "$binary" --help) || status=$?
  ((status == 0)) || fail "--help exited with status $status"
  [[ $(tail -n 1 <<<"$help") == "User guide: man 1 qz_tls_client" ]] ||
    fail "the help screen's last line does not point at the manual: $(tail -n 1 <<<"$help")"
  local line short long text count=0
  while IFS= read -r line; do
    [[ $line =~ ^\ \ -([A-Za-z]),\ --([a-z_]+)(\ \<VALUE\>)?\ +(.+)$ ]] || continue
    short=${BASH_REMATCH[1]} long=${BASH_REMATCH[2]} text=${BASH_REMATCH[4]}
    count=$((count + 1))
    grep -qE "^ +-$short, --$long( VALUE)?\$" "$work/page.plain" ||
      fail "the manual does not document -$short, --$long"
    # Texts of our own options are quoted in the manual word for word; -h and -V are described.
    if [[ $line == *"<VALUE>"* ]]; then
      grep -qF -- "$text" "$work/page.plain" || fail "the manual lacks the help text of --$long: $text"
    fi
  done <<<"$help"
  ((count == 5)) || fail "expected 5 option lines in the help screen, found $count"
  echo "manual: renders cleanly, documents all $count options"
}

check_unit() {
  local unit="$1/packaging/qz_tls_client@.service"
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
  # A template is verified through an instance name, and verify warns about unknown keys without
  # failing, so any output counts as a fault. The manual page is checked by the package test, where
  # it is installed.
  cp "$unit" "$work/"
  local out
  out=$(cd "$work" && systemd-analyze verify --man=no "./qz_tls_client@demo.service" 2>&1) ||
    fail "systemd-analyze verify failed:"$'\n'"$out"
  [[ -z $out ]] || fail "systemd-analyze verify warned:"$'\n'"$out"

  # The sandbox: systemd's own rating of the unit's exposure, 0.0 (shut in) to 10.0 (exposed),
  # read from the unit file without a running systemd.
  local rating exposure
  rating=$(cd "$work" && systemd-analyze security --offline=yes --no-pager "./qz_tls_client@demo.service" 2>&1) ||
    fail "systemd-analyze security failed:"$'\n'"$rating"
  [[ $rating =~ Overall\ exposure\ level\ for\ [^:]*:\ ([0-9]+\.[0-9]) ]] ||
    fail "no exposure level in systemd-analyze security's output:"$'\n'"$rating"
  exposure=${BASH_REMATCH[1]}
  # Compared in tenths, as bash has integers only.
  ((10#${exposure/./} <= 25)) || fail "exposure level $exposure is above 2.5:"$'\n'"$(grep '✗' <<<"$rating")"

  # The command line that systemd hands to /bin/sh, run with a stand-in binary: an empty or absent
  # FINGERPRINT passes no --fingerprint at all, values reach the program as single arguments, and
  # an empty or absent LISTEN or TARGET stops the shell with status 2 (RestartPreventExitStatus)
  # before the program runs. Output and status are compared together.
  local exec_line script
  exec_line=$(grep '^ExecStart=' "$unit") || fail "no ExecStart line"
  [[ $exec_line =~ ^ExecStart=/bin/sh\ -c\ \'(.*)\'$ ]] || fail "unexpected ExecStart form: $exec_line"
  script=${BASH_REMATCH[1]//\$\$/\$}
  mkdir "$work/bin"
  printf '#!/bin/sh\nprintf "[%%s]" "$@"\n' >"$work/bin/qz_tls_client"
  chmod +x "$work/bin/qz_tls_client"
  local refused="LISTEN and TARGET must be set and not empty in /etc/qz_tls_client/%i.env (status 2)"
  local -a cases=(
    "LISTEN=127.0.0.1:7001|TARGET=example.com:443|[--listen_port=127.0.0.1:7001][--to_port=example.com:443]"
    "LISTEN=[::1]:7001|TARGET=h:1|FINGERPRINT=|[--listen_port=[::1]:7001][--to_port=h:1]"
    "LISTEN=a|TARGET=b|FINGERPRINT=AB:CD *|[--listen_port=a][--to_port=b][--fingerprint=AB:CD *]"
    "LISTEN=|TARGET=example.com:443|$refused"
    "LISTEN=127.0.0.1:7001|$refused"
    "TARGET=example.com:443|FINGERPRINT=AB:CD|$refused"
  )
  local entry want got
  for entry in "${cases[@]}"; do
    IFS='|' read -r -a vars <<<"$entry"
    want=${vars[-1]}
    unset 'vars[-1]'
    got=$(env -i PATH="$work/bin:/usr/bin:/bin" "${vars[@]}" /bin/sh -c "$script" 2>&1) || got+=" (status $?)"
    [[ $got == "$want" ]] || fail "ExecStart with ${vars[*]}: got $got, want $want"
  done
  echo "unit: verified, exposure level $exposure, ExecStart passes ${#cases[@]} environment cases"
}

check_deb() {
  local build=$1
  [[ -z ${QZ_SANITIZE:-} ]] || skip "sanitizer build ($QZ_SANITIZE): the package is built from the release build"
  ((EUID == 0)) || skip "installing a package needs root"
  command -v dpkg >/dev/null || skip "dpkg is not installed"
  command -v cpack >/dev/null || skip "cpack is not installed"
  command -v flock >/dev/null || skip "flock is not installed"

  # dpkg takes one installation at a time; other build trees on this machine may run this test too.
  exec 9>/tmp/qz_tls_client-package-test.lock
  flock -w 600 9 || fail "another package test holds the lock"
  if dpkg-query -W -f='${Status}' qz-tls-client 2>/dev/null | grep -q 'install ok installed'; then
    skip "qz-tls-client is already installed on this machine; the test leaves it alone"
  fi

  # Packed under the strictest umask: the modes in the package must not depend on the packager's.
  (umask 077 && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  local deb
  deb=$(find "$work/out" -maxdepth 1 -name 'qz-tls-client_1.4.0_*.deb' | head -n 1)
  [[ -n $deb ]] || fail "cpack made no qz-tls-client_1.4.0_*.deb: $(ls "$work/out")"
  # Directories and the binary 0755, every other file 0644.
  local wrong_modes
  wrong_modes=$(dpkg-deb -c "$deb" | awk '{
    want = $1 ~ /^d/ || $6 == "./usr/bin/qz_tls_client" ? "rwxr-xr-x" : "rw-r--r--"
    if (substr($1, 2) != want) print $1, $6, "(want " want ")"
  }')
  [[ -z $wrong_modes ]] || fail "the package has entries with the wrong mode:"$'\n'"$wrong_modes"

  local field
  for field in Depends Maintainer; do
    dpkg-deb -f "$deb" "$field" | grep -q . || fail "the package declares no $field"
  done
  local depends names lib
  depends=$(dpkg-deb -f "$deb" Depends)
  # The package names alone, one a line, without version constraints.
  names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
  for lib in libc6 libssl3 libstdc++6 zlib1g libfmt9 libspdlog1.10-fmt9; do
    grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
  done

  cleanup_steps+=("dpkg -r qz-tls-client >/dev/null 2>&1")
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }

  local path
  for path in /usr/bin/qz_tls_client /usr/share/man/man1/qz_tls_client.1 \
              "/usr/lib/systemd/system/qz_tls_client@.service" /usr/share/doc/qz_tls_client/example.env; do
    [[ -e $path ]] || fail "the package did not install $path"
  done

  mkdir "$work/run"
  local version
  version=$(cd "$work/run" && qz_tls_client -V) || fail "qz_tls_client -V failed"
  [[ $version == "qz_tls_client 1.4.0" ]] || fail "qz_tls_client -V printed: $version"
  [[ -f $work/run/log/qz_tls_client.log ]] || fail "no log file in the working directory"

  if command -v man >/dev/null; then
    [[ $(man -w qz_tls_client) == /usr/share/man/man1/qz_tls_client.1* ]] ||
      fail "man does not find the installed page: $(man -w qz_tls_client 2>&1)"
  fi
  if command -v systemd-analyze >/dev/null; then
    # With everything installed, verify also checks the Documentation= page.
    local out
    out=$(systemd-analyze verify "qz_tls_client@demo.service" 2>&1) ||
      fail "systemd-analyze verify of the installed unit failed:"$'\n'"$out"
    [[ -z $out ]] || fail "systemd-analyze verify of the installed unit warned:"$'\n'"$out"
  fi

  dpkg -r qz-tls-client >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r failed"; }
  for path in /usr/bin/qz_tls_client /usr/share/man/man1/qz_tls_client.1 \
              "/usr/lib/systemd/system/qz_tls_client@.service"; do
    [[ ! -e $path ]] || fail "$path is still there after dpkg -r"
  done
  hash -r
  if command -v qz_tls_client >/dev/null; then fail "qz_tls_client is still on PATH"; fi
  echo "deb: $(basename "$deb") installed, ran, removed"
}

mode=${1:-}
shift || true
case $mode in
  manual) check_manual "$@" ;;
  unit) check_unit "$@" ;;
  deb) check_deb "$@" ;;
  *) echo "usage: $0 manual SOURCE_DIR BINARY | unit SOURCE_DIR | deb BUILD_DIR" >&2; exit 2 ;;
esac
