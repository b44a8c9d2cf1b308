#!/usr/bin/env bash
# tests/scripts/setup_debian_packages_test.sh <source root>: scripts/setup, which scripts/run calls
# at every start, asks dpkg about all the Debian packages in one query and installs exactly those
# that are not installed, whether dpkg knows them (removed, config files left) or not.
set -euo pipefail
source "$(dirname "$0")/setup_stubs.sh"
setup_stubs "$1"
mapfile -t packages < <(grep -v '^\s*\(#\|$\)' "$root/scripts/packages.txt")
# The page's packages count as installed, so that only the Debian ones are in question.
mkdir -p "$root/frontend/node_modules"
sha256sum <"$root/frontend/package-lock.json" | cut -d' ' -f1 >"$root/frontend/node_modules/.kesa-lock-sha256"

failures=0
# check NAME EXPECTED_INSTALL: EXPECTED_INSTALL is the package list apt-get is to install, empty
# when nothing is to be installed.
check() {
  local name="$1" expected="$2"
  run_setup
  local problems=() queries installs
  queries="$(grep -c '^dpkg-query ' <<<"$calls" || true)"
  installs="$(grep '^apt-get install ' <<<"$calls" | sed 's/^apt-get install -y -q --no-install-recommends //' || true)"
  if [[ $code != 0 ]]; then problems+=("exit status $code"); fi
  if [[ $queries != 1 ]]; then problems+=("dpkg-query ran $queries times, expected once"); fi
  if [[ $installs != "$expected" ]]; then problems+=("apt-get installed '$installs', expected '$expected'"); fi
  if [[ -z $expected ]] && grep -q '^apt-get update' <<<"$calls"; then problems+=("apt-get update ran with nothing to install"); fi
  if grep -q '^npm ' <<<"$calls"; then problems+=("npm ran though the page's packages are in place"); fi
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    local problem
    for problem in "${problems[@]}"; do echo "FAIL [$name]: $problem"; done
    printf -- '---- calls:\n%s\n---- output:\n%s\n' "$calls" "$out"
  fi
}

check "everything installed" ""

printf '%s\n' "${packages[1]}" >"$tmp/dpkg-removed"
printf '%s\n' "${packages[-1]}" >"$tmp/dpkg-unknown"
check "one removed, one dpkg never heard of" "${packages[1]} ${packages[-1]}"

rm "$tmp/dpkg-removed" "$tmp/dpkg-unknown"
printf '%s\n' "${packages[@]}" >"$tmp/dpkg-unknown"
check "nothing installed yet" "${packages[*]}"

if ((failures)); then exit 1; fi
