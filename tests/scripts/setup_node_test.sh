#!/usr/bin/env bash
# tests/scripts/setup_node_test.sh <source root>: scripts/setup checks the Node.js and npm it finds
# before anything else, and where either is missing or too old for the page's build tools it
# stops at once with one sentence that names the version needed and where to get it.
#
# The set-up runs on a PATH with every program of this machine's PATH except Node.js and npm,
# plus (per case) the stand-ins of setup_stubs.sh for node and npm.
set -euo pipefail
source "$(dirname "$0")/setup_stubs.sh"
setup_stubs "$1"

sys="$tmp/sys"
mkdir -p "$sys"
IFS=: read -ra dirs <<<"$PATH"
for d in "${dirs[@]}"; do
  # Earlier folders win, as on PATH: ln leaves a name that is already there.
  if [[ -d $d ]]; then ln -s "$d"/* "$sys"/ 2>/dev/null || true; fi
done
rm -f "$sys"/{node,nodejs,npm,npx,corepack}
stubs="$tmp/stubs"
mkdir -p "$stubs"
cp "$bin"/{dpkg-query,apt-get,sudo} "$stubs"/

failures=0
# check NAME NODE NPM INSTALL_DUE EXPECTED: NODE is the version the stand-in prints, "none" for
# no node on PATH or "broken" for one that fails; NPM likewise, or "none". INSTALL_DUE says
# whether the page's packages are to be installed. EXPECTED is "ok", or an extended regular
# expression for the one line the set-up is to stop with.
check() {
  local name="$1" node="$2" npm="$3" due="$4" expected="$5"
  rm -f "$stubs/node" "$stubs/npm"
  case $node in
    none) ;;
    broken) printf '#!/bin/sh\necho "node: cannot execute binary file" >&2\nexit 126\n' >"$stubs/node" ;;
    *) cp "$bin/node" "$stubs/" && echo "$node" >"$tmp/node-version" ;;
  esac
  if [[ $npm != none ]]; then cp "$bin/npm" "$stubs/" && echo "$npm" >"$tmp/npm-version"; fi
  chmod +x "$stubs"/*
  rm -rf "$root/frontend/node_modules"
  if [[ $due == no ]]; then
    mkdir -p "$root/frontend/node_modules"
    sha256sum <"$root/frontend/package-lock.json" | cut -d' ' -f1 >"$root/frontend/node_modules/.kesa-lock-sha256"
  fi

  run_setup "$stubs:$sys"
  local problems=()
  if [[ $expected == ok ]]; then
    if [[ $code != 0 ]]; then problems+=("exit status $code, expected 0"); fi
    if [[ $due == yes ]] && ! grep -q '^npm ci ' <<<"$calls"; then problems+=("npm ci did not run"); fi
  else
    if [[ $code == 0 ]]; then problems+=("exit status 0, expected a stop"); fi
    if [[ $(wc -l <<<"$out") != 1 ]]; then problems+=("the output is not one line"); fi
    if ! grep -qE -- "$expected" <<<"$out"; then problems+=("the output does not match: $expected"); fi
    if ! grep -qF 'https://nodejs.org' <<<"$out"; then problems+=("the output does not say where to get Node.js"); fi
    if grep -qE '^(dpkg-query|apt-get|sudo|npm ci)' <<<"$calls"; then problems+=("it went on after the check"); fi
  fi
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    local problem
    for problem in "${problems[@]}"; do echo "FAIL [$name]: $problem"; done
    printf -- '---- calls:\n%s\n---- output:\n%s\n' "$calls" "$out"
  fi
}

need='need Node\.js \^20\.19\.0 \|\| \^22\.12\.0 \|\| >=24\.0\.0'
check "no node on PATH" none none yes "$need, and no working node is on PATH"
check "no node, npm present" none 10.9.2 no "$need, and no working node is on PATH"
check "a node that does not run" broken 10.9.2 no "$need, and no working node is on PATH"
check "Debian 12's own Node.js" v18.20.4 9.2.0 yes "$need, and the node on PATH is 18\.20\.4:"
check "20 before 20.19" v20.18.3 10.8.2 no "$need, and the node on PATH is 20\.18\.3:"
check "20.19" v20.19.0 10.8.2 yes ok
check "21" v21.7.3 10.5.0 no "$need, and the node on PATH is 21\.7\.3:"
check "22 before 22.12" v22.11.0 10.9.0 no "$need, and the node on PATH is 22\.11\.0:"
check "22.12" v22.12.0 10.9.0 yes ok
check "23, which vitest leaves out" v23.11.1 10.9.2 no "$need, and the node on PATH is 23\.11\.1:"
check "24" v24.0.0 11.3.0 yes ok
check "a later major" v130.2.1 11.3.0 yes ok
check "no npm" v22.12.0 none no "need npm 7 or later beside Node\.js 22\.12\.0, and the npm on PATH is missing:"
check "npm 6, before the packages' install" v20.19.0 6.14.18 yes "need npm 7 or later beside Node\.js 20\.19\.0, and the npm on PATH is 6\.14\.18:"
# npm takes seconds to start on a busy machine: with the packages in place its version is not asked.
check "npm 6 with the packages in place" v20.19.0 6.14.18 no ok

if ((failures)); then exit 1; fi
