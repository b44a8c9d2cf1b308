#!/usr/bin/env bash
# tests/scripts/setup_packages_test.sh <source root>: scripts/setup installs the page's npm
# packages only when they are missing or the lock file changed since the last install, so that a
# machine once set up starts without the registry.
#
# scripts/setup runs from a copy in a temporary folder with the stand-ins of setup_stubs.sh: every
# Debian package installed, and an npm that records its calls and installs an empty node_modules,
# or fails when told to.
set -euo pipefail
source "$(dirname "$0")/setup_stubs.sh"
setup_stubs "$1"

failures=0
# step NAME EXPECTED_EXIT EXPECTED_NPM_CI_CALLS: runs the setup once, after the step's change.
step() {
  local name="$1" expected_exit="$2" expected_ci="$3"
  run_setup
  local ci
  ci="$(grep -c "^npm ci .* in $root/frontend\$" <<<"$calls" || true)"
  local problems=()
  if [[ $code != "$expected_exit" ]]; then problems+=("exit status $code, expected $expected_exit"); fi
  if [[ $ci != "$expected_ci" ]]; then problems+=("npm ci ran $ci times, expected $expected_ci"); fi
  if grep -qE '^(apt-get|sudo) ' <<<"$calls"; then problems+=("the Debian packages were installed again"); fi
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    local problem
    for problem in "${problems[@]}"; do echo "FAIL [$name]: $problem"; done
    printf -- '---- calls:\n%s\n---- output:\n%s\n' "$calls" "$out"
  fi
}

step "first set-up: the packages are missing" 0 1
step "set up again: nothing to install" 0 0
step "set up a third time" 0 0

echo '{"name": "kesa-frontend", "lockfileVersion": 3, "packages": {"": {}}}' >"$root/frontend/package-lock.json"
step "the lock file changed" 0 1
step "set up again after the lock change" 0 0

echo '{"name": "kesa-frontend", "lockfileVersion": 3, "packages": {"x": {}}}' >"$root/frontend/package-lock.json"
touch "$tmp/npm-fails"
step "the lock file changed and the install fails" 1 1
rm "$tmp/npm-fails"
step "the failed install is tried again" 0 1

rm -rf "$root/frontend/node_modules"
step "node_modules was removed" 0 1

rm -rf "$root/frontend/node_modules" && mkdir -p "$root/frontend/node_modules/react"
step "node_modules copied from elsewhere, with no record of an install here" 0 1
step "set up again at the end" 0 0

if ((failures)); then exit 1; fi
