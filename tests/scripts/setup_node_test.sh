#!/usr/bin/env bash
# tests/scripts/setup_node_test.sh <source root>: scripts/setup uses the Node.js and npm on PATH
# where they fit the page's build tools, and otherwise fetches the pinned Node.js from the npm
# registry, after the Debian packages (curl among them) are in place, and takes it only with its
# pinned checksum. Once it has brought one it keeps using that one, and drops one of an older pin.
#
# The set-up runs on a PATH with every program of this machine's PATH except Node.js and npm,
# plus (per case) the stand-ins of setup_stubs.sh for node and npm, and curl's, which answers as
# without a network or serves a file that is not the pinned one: the real fetch is
# setup_brings_node_test.sh's.
set -euo pipefail
source "$(dirname "$0")/setup_stubs.sh"
setup_stubs "$1"

sys="$tmp/sys"
path_without_node "$sys"
stubs="$tmp/stubs"
mkdir -p "$stubs"
cp "$bin"/{dpkg-query,apt-get,sudo,curl} "$stubs"/

failures=0
# The pin as the set-up writes it beside the Node.js it brought.
pin="$(sed -n 's/^node_version=\([^ ]*\) npm_version=\([^ ]*\)$/node \1 npm \2/p' "$root/scripts/setup")"
own="$root/.tools/node"
if [[ -z $pin ]]; then
  echo "FAIL: scripts/setup pins no Node.js and npm version (node_version=X npm_version=Y)"
  exit 1
fi

# prepare NODE NPM INSTALL_DUE: NODE is the version the stand-in node on PATH prints, "none" for
# no node on PATH or "broken" for one that fails; NPM likewise, or "none". INSTALL_DUE says
# whether the page's packages are to be installed.
prepare() {
  local node="$1" npm="$2" due="$3"
  rm -f "$stubs/node" "$stubs/npm" "$stubs/uname" "$tmp/curl-serves"
  case $node in
    none) ;;
    broken) printf '#!/bin/sh\necho "node: cannot execute binary file" >&2\nexit 126\n' >"$stubs/node" ;;
    *) cp "$bin/node" "$stubs/" && echo "$node" >"$tmp/node-version" ;;
  esac
  if [[ $npm != none ]]; then cp "$bin/npm" "$stubs/" && echo "$npm" >"$tmp/npm-version"; fi
  chmod +x "$stubs"/*
  rm -rf "$root/frontend/node_modules" "$root/.tools"
  if [[ $due == no ]]; then
    mkdir -p "$root/frontend/node_modules"
    sha256sum <"$root/frontend/package-lock.json" | cut -d' ' -f1 >"$root/frontend/node_modules/.kesa-lock-sha256"
  fi
}

report() {
  local name="$1"
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    local problem
    for problem in "${problems[@]}"; do echo "FAIL [$name]: $problem"; done
    printf -- '---- calls:\n%s\n---- output:\n%s\n' "$calls" "$out"
  fi
}

# stop_problems EXPECTED: the set-up is to have stopped with the one line EXPECTED (an extended
# regular expression) and to have left no Node.js of its own.
stop_problems() {
  if [[ $code == 0 ]]; then problems+=("exit status 0, expected a stop"); fi
  if [[ $(wc -l <<<"$out") != 1 ]]; then problems+=("the output is not one line"); fi
  if ! grep -qE -- "$1" <<<"$out"; then problems+=("the output does not match: $1"); fi
  if grep -q '^npm ci ' <<<"$calls"; then problems+=("it went on to install the page's packages"); fi
  if [[ -e $own ]]; then problems+=("it left $own"); fi
}

# check NAME NODE NPM INSTALL_DUE EXPECTED: EXPECTED is "path" where the node on PATH fits, or
# "fetch" where the set-up is to fetch its own; curl answers as without a network.
check() {
  local name="$1" node="$2" npm="$3" due="$4" expected="$5"
  prepare "$node" "$npm" "$due"
  run_setup "$stubs:$sys"
  problems=()
  if [[ $expected == path ]]; then
    if [[ $code != 0 ]]; then problems+=("exit status $code, expected 0"); fi
    if [[ $due == yes ]] && ! grep -q '^npm ci ' <<<"$calls"; then problems+=("npm ci did not run"); fi
    if grep -q '^curl ' <<<"$calls"; then problems+=("it fetched a Node.js though the one on PATH fits"); fi
  else
    stop_problems "^scripts/setup: could not fetch node-linux-[a-z0-9]+ $(cut -d' ' -f2 <<<"$pin") from the npm registry \(curl: \(6\) Could not resolve host"
    if ! grep -qE "^curl .*https://registry\.npmjs\.org/node-linux-[a-z0-9]+/-/node-linux-[a-z0-9]+-$(cut -d' ' -f2 <<<"$pin")\.tgz" <<<"$calls"; then
      problems+=("curl was not asked for the pinned Node.js from the registry")
    fi
    # curl itself may come with the Debian packages.
    if grep -q '^curl ' <<<"$calls" && ! grep -q '^dpkg-query ' <<<"$(sed '/^curl /q' <<<"$calls")"; then
      problems+=("it fetched before the Debian packages were in place")
    fi
  fi
  report "$name"
}

check "no node on PATH" none none yes fetch
check "no node, npm present" none 10.9.2 no fetch
check "a node that does not run" broken 10.9.2 no fetch
check "Debian 12's own Node.js, without npm" v18.20.4 none yes fetch
check "Debian 12's own Node.js" v18.20.4 9.2.0 yes fetch
check "20 before 20.19" v20.18.3 10.8.2 no fetch
check "20.19" v20.19.0 10.8.2 yes path
check "21" v21.7.3 10.5.0 no fetch
check "22 before 22.12" v22.11.0 10.9.0 no fetch
check "22.12" v22.12.0 10.9.0 yes path
check "23, which vitest leaves out" v23.11.1 10.9.2 no fetch
check "24" v24.0.0 11.3.0 yes path
check "a later major" v130.2.1 11.3.0 yes path
check "no npm" v22.12.0 none no fetch
check "npm 6, before the packages' install" v20.19.0 6.14.18 yes fetch
# npm takes seconds to start on a busy machine: with the packages in place its version is not asked.
check "npm 6 with the packages in place" v20.19.0 6.14.18 no path

name="the registry's file does not have the pinned checksum"
prepare none none yes
echo "not the pinned build" >"$tmp/not-node.tgz"
echo "$tmp/not-node.tgz" >"$tmp/curl-serves"
run_setup "$stubs:$sys"
problems=()
stop_problems "^scripts/setup: node-linux-[a-z0-9]+ [0-9.]+ from the npm registry does not have the pinned checksum, so it was not used"
if compgen -G "$root/.tools/downloads/*" >/dev/null; then problems+=("the file was kept: $(ls "$root/.tools/downloads")"); fi
report "$name"

name="a machine the pinned builds are not for"
prepare v18.20.4 none yes
printf '#!/bin/sh\necho riscv64\n' >"$stubs/uname"
chmod +x "$stubs/uname"
run_setup "$stubs:$sys"
problems=()
stop_problems "^scripts/setup: the page's build tools need Node\.js \^20\.19\.0 \|\| \^22\.12\.0 \|\| >=24\.0\.0 with npm 7 or later, .* not for riscv64: install a fitting Node\.js with npm on PATH"
if grep -qE '^(dpkg-query|apt-get|curl)' <<<"$calls"; then problems+=("it went on after the check"); fi
report "$name"

name="its own Node.js, brought before"
prepare v18.20.4 none yes
mkdir -p "$own/bin"
cp "$bin/npm" "$own/bin/npm"
printf '#!/bin/sh\necho "own node $*" >>"%s/calls"\necho v99.0.0\n' "$tmp" >"$own/bin/node"
chmod +x "$own/bin"/*
echo "$pin" >"$own/.kesa-node"
run_setup "$stubs:$sys"
problems=()
if [[ $code != 0 ]]; then problems+=("exit status $code, expected 0"); fi
if grep -qE '^(node|curl) ' <<<"$calls"; then problems+=("it looked for another Node.js"); fi
if ! grep -q '^npm ci ' <<<"$calls"; then problems+=("npm ci did not run"); fi
if [[ ! -x $own/bin/node ]]; then problems+=("its own Node.js is gone"); fi
report "$name"

name="its own Node.js of an earlier pin, and a fitting one on PATH"
prepare v22.12.0 10.9.0 yes
mkdir -p "$own/bin"
cp "$bin/node" "$bin/npm" "$own/bin/"
echo "node 20.19.0 npm 10.8.2" >"$own/.kesa-node"
run_setup "$stubs:$sys"
problems=()
if [[ $code != 0 ]]; then problems+=("exit status $code, expected 0"); fi
if [[ -e $own ]]; then problems+=("the earlier pin's Node.js is still there for the build to find"); fi
if grep -q '^curl ' <<<"$calls"; then problems+=("it fetched a Node.js though the one on PATH fits"); fi
report "$name"

if ((failures)); then exit 1; fi
