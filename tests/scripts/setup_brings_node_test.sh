#!/usr/bin/env bash
# tests/scripts/setup_brings_node_test.sh <source root>: on a machine whose PATH has no Node.js, or
# Debian 12's own (18) without npm, scripts/setup alone brings the pinned Node.js and npm into the
# clone, installs the page's packages with them, and the build finds them there: the page is built.
#
# The cases set up and build a copy of the sources in a temporary folder, with the real set-up,
# the registry for the page's packages (npm's own download cache is used) and the real CMake page
# build, on a PATH of this machine without its Node.js and npm. The Debian packages
# are to be installed already (scripts/test sets them up first): apt-get and sudo are stand-ins
# that fail, so the machine is never changed. Debian's Node.js 18 is downloaded with apt-get and
# unpacked in the temporary folder, not installed; its modules are found only where the package
# installs them, so beyond --version it aborts, and nothing in the set-up or the build may run
# it. The registry's Node.js is downloaded once: from the clone's .tools/downloads, where the
# set-up has fetched it before, or by the first case for the second.
set -euo pipefail
source "$(dirname "$0")/setup_stubs.sh"
src="$(cd "$1" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

case "$(uname -m)" in
  x86_64 | aarch64 | arm64) ;;
  *) echo "the set-up brings no Node.js for $(uname -m): skipped"; exit 77 ;;
esac

sys="$tmp/sys"
path_without_node "$sys"
refuse="$tmp/refuse"
mkdir -p "$refuse"
for p in apt-get sudo; do
  printf '#!/bin/sh\necho "%s $*: a Debian package is missing; run scripts/setup before this test" >&2\nexit 1\n' "$p" >"$refuse/$p"
done
chmod +x "$refuse"/*

# Debian's Node.js 18 from its own archive (on a machine that has installed another nodejs, that
# one is apt's candidate, so the version is named), with the libraries it needs that this machine
# lacks.
deb="$tmp/deb"
node18="$tmp/node18"
mkdir -p "$deb" "$node18/bin"
v18="$(apt-cache madison nodejs | awk '$3 ~ /^18\./ { print $3; exit }')"
if [[ -z $v18 ]]; then
  echo "FAIL: apt knows no nodejs 18 (the lists may be missing: apt-get update)"
  exit 1
fi
get=("nodejs=$v18")
while read -r dep; do
  get+=("$dep")
done < <(apt-cache depends "nodejs=$v18" | awk '$1 == "Depends:" && $2 ~ /^libnode/ { print $2 "='"$v18"'" }')
while read -r lib; do
  if ! dpkg-query -W -f='${Status}\n' "$lib" 2>/dev/null | grep -q '^install ok installed'; then get+=("$lib"); fi
done < <(apt-cache depends "${get[@]:1}" | awk '$1 == "Depends:" && $2 ~ /^lib/ { print $2 }' | sort -u)
if ! (cd "$deb" && apt-get download "${get[@]}" >"$tmp/apt.log" 2>&1); then
  echo "FAIL: apt-get download ${get[*]}:"
  cat "$tmp/apt.log"
  exit 1
fi
for f in "$deb"/*.deb; do dpkg-deb -x "$f" "$node18/root"; done
libnode="$(find "$node18/root" -name 'libnode.so.*' -print -quit)"
printf '#!/bin/sh\nLD_LIBRARY_PATH="%s" exec "%s" "$@"\n' "$(dirname "$libnode")" "$node18/root/usr/bin/node" >"$node18/bin/node"
chmod +x "$node18/bin/node"
if [[ $("$node18/bin/node" --version) != v18.* ]]; then
  echo "FAIL: Debian's Node.js 18 does not run from $node18"
  exit 1
fi

failures=0
# Both cases in one copy of the sources, which the second gets back without the first's Node.js,
# page packages and page; its build folder is configured again. The registry's Node.js in the
# clone's .tools/downloads, where the set-up has fetched it before, is reused.
copy="$tmp/copy"
build="$copy/build/page"
mkdir -p "$copy"
tar -C "$src" --exclude=./.git --exclude='./build*' --exclude=./.tools --exclude=./frontend/node_modules \
  --exclude=./frontend/dist -cf - . | tar -C "$copy" -xf -
if compgen -G "$src/.tools/downloads/*.tgz" >/dev/null; then
  mkdir -p "$copy/.tools/downloads"
  cp "$src/.tools/downloads"/*.tgz "$copy/.tools/downloads/"
fi

# check NAME PATH: sets up the copy and builds its page with that PATH.
check() {
  local name="$1" path="$2"
  rm -rf "$copy/.tools/node" "$copy/frontend/node_modules" "$build/src/config/page-dist" \
    "$build/src/config/page.stamp"
  local problems=() code=0 t0=$SECONDS
  (cd "$copy" && PATH="$path" scripts/setup) >"$tmp/setup.log" 2>&1 || code=$?
  echo "[$name] set-up $((SECONDS - t0)) s"
  if [[ $code != 0 ]]; then
    problems+=("the set-up ended with status $code")
  elif [[ ! -f $copy/.tools/node/.kesa-node ]]; then
    problems+=("the set-up brought no Node.js into .tools/node")
  else
    code=0
    (cd "$copy" && PATH="$path" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DKESA_BUILD_TESTS=OFF -DKESA_BUILD_BENCH=OFF -DKESA_BUILD_SHELL=OFF) >"$tmp/build.log" 2>&1 || code=$?
    echo "[$name] configure $((SECONDS - t0)) s"
    if [[ $code == 0 ]]; then
      PATH="$path" cmake --build "$build" --target kesa_page >>"$tmp/build.log" 2>&1 || code=$?
    fi
    echo "[$name] build $((SECONDS - t0)) s"
    if [[ $code != 0 ]]; then problems+=("the page's build ended with status $code"); fi
    if [[ ! -f $build/src/config/page-dist/index.html ]]; then problems+=("no page was built"); fi
    local tool found
    for tool in NODE NPM; do
      found="$(sed -n "s/^KESA_$tool:FILEPATH=//p" "$build/CMakeCache.txt" 2>/dev/null || true)"
      if [[ $found != "$copy/.tools/node/bin/"* ]]; then problems+=("the build runs KESA_$tool '$found', not the one in .tools/node"); fi
    done
  fi
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    local problem
    for problem in "${problems[@]}"; do echo "FAIL [$name]: $problem"; done
    echo "---- set-up:"
    cat "$tmp/setup.log"
    if [[ -f $tmp/build.log ]]; then echo "---- build:" && tail -n 40 "$tmp/build.log"; fi
  fi
  rm -f "$tmp/build.log"
}

check "no Node.js on PATH" "$refuse:$sys"
check "Debian's Node.js 18 on PATH" "$node18/bin:$refuse:$sys"

if ((failures)); then exit 1; fi
