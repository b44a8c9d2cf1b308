# Sourced by the tests of scripts/setup: `setup_stubs <source root>` copies scripts/setup into a
# temporary folder $tmp (removed at exit) and puts stand-ins for the programs it calls in $bin.
# Each stand-in appends its arguments to $tmp/calls.
#   node        prints the version in $tmp/node-version ("v22.12.0" when the file is absent)
#   npm         --version prints $tmp/npm-version ("10.9.2"); ci installs an empty node_modules,
#               or fails while $tmp/npm-fails exists
#   dpkg-query  answers -W -f=FORMAT PACKAGE... as dpkg does: every package installed except
#               those named in $tmp/dpkg-removed (config files left) and $tmp/dpkg-unknown
#   apt-get     recorded; succeeds
#   curl        -o FILE URL: copies the file that $tmp/curl-serves names to FILE; fails as
#               without a network while $tmp/curl-serves is absent
#   sudo        recorded, then runs its command
# `run_setup` runs it once with $bin first on PATH, leaving the exit status in $code, its output
# in $out and the calls in $calls.
# `path_without_node DIR` fills DIR with links to every program on this machine's PATH except
# Node.js and npm, for a PATH of the machine as it would be without them.
setup_stubs() {
  src="$(cd "$1" && pwd)"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  root="$tmp/root" bin="$tmp/bin"
  mkdir -p "$root/scripts" "$root/frontend" "$bin"
  cp "$src/scripts/setup" "$src/scripts/packages.txt" "$root/scripts/"
  echo '{"name": "kesa-frontend", "lockfileVersion": 3, "packages": {}}' >"$root/frontend/package-lock.json"

  cat >"$bin/node" <<EOF
#!/usr/bin/env bash
echo "node \$*" >>"$tmp/calls"
if [[ \$1 == --version ]]; then v=v22.12.0; if [[ -f "$tmp/node-version" ]]; then read -r v <"$tmp/node-version"; fi; echo "\$v"; exit 0; fi
exit 1
EOF
  cat >"$bin/npm" <<EOF
#!/usr/bin/env bash
echo "npm \$* in \$PWD" >>"$tmp/calls"
if [[ \$1 == --version ]]; then v=10.9.2; if [[ -f "$tmp/npm-version" ]]; then read -r v <"$tmp/npm-version"; fi; echo "\$v"; exit 0; fi
if [[ -e "$tmp/npm-fails" ]]; then echo "npm ERR! network request failed" >&2; exit 1; fi
if [[ \$1 == ci ]]; then rm -rf node_modules && mkdir -p node_modules/react; fi
EOF
  # Bash builtins only past its start: on a busy machine every fork costs a noticeable time.
  cat >"$bin/dpkg-query" <<EOF
#!/usr/bin/env bash
echo "dpkg-query \$*" >>"$tmp/calls"
format='\${binary:Package}\t\${Status}\n' code=0
declare -A unknown=() removed=()
if [[ -f "$tmp/dpkg-unknown" ]]; then mapfile -t names <"$tmp/dpkg-unknown"; for n in "\${names[@]}"; do unknown[\$n]=1; done; fi
if [[ -f "$tmp/dpkg-removed" ]]; then mapfile -t names <"$tmp/dpkg-removed"; for n in "\${names[@]}"; do removed[\$n]=1; done; fi
if [[ \$1 != -W ]]; then echo "dpkg-query stand-in: only -W is known" >&2; exit 2; fi
shift
for arg in "\$@"; do
  case \$arg in
    -f=* | --showformat=*) format="\${arg#*=}"; continue ;;
    -*) echo "dpkg-query stand-in: unknown option \$arg" >&2; exit 2 ;;
  esac
  if [[ -n \${unknown[\$arg]:-} ]]; then
    echo "dpkg-query: no packages found matching \$arg" >&2
    code=1
    continue
  fi
  status="install ok installed"
  if [[ -n \${removed[\$arg]:-} ]]; then status="deinstall ok config-files"; fi
  line="\${format//'\${Package}'/\$arg}"
  line="\${line//'\${binary:Package}'/\$arg}"
  line="\${line//'\${Status}'/\$status}"
  if [[ \$line == *'\${'* ]]; then echo "dpkg-query stand-in: unknown field in \$format" >&2; exit 2; fi
  printf '%b' "\$line"
done
exit \$code
EOF
  cat >"$bin/curl" <<EOF
#!/usr/bin/env bash
echo "curl \$*" >>"$tmp/calls"
out=""
while ((\$#)); do
  if [[ \$1 == -o ]]; then out="\$2"; shift; fi
  shift
done
if [[ ! -f "$tmp/curl-serves" ]]; then echo "curl: (6) Could not resolve host: registry.npmjs.org" >&2; exit 6; fi
read -r served <"$tmp/curl-serves"
cp "\$served" "\$out"
EOF
  printf '#!/bin/sh\necho "apt-get $*" >>"%s/calls"\n' "$tmp" >"$bin/apt-get"
  printf '#!/bin/sh\necho "sudo $*" >>"%s/calls"\nexec "$@"\n' "$tmp" >"$bin/sudo"
  chmod +x "$bin"/*
}

run_setup() {
  local path="${1:-$bin:$PATH}"
  rm -f "$tmp/calls"
  code=0
  out="$(cd "$tmp" && PATH="$path" "$root/scripts/setup" 2>&1)" || code=$?
  calls=""
  if [[ -f $tmp/calls ]]; then calls="$(<"$tmp/calls")"; fi
}

path_without_node() {
  local dir="$1" d
  mkdir -p "$dir"
  local dirs
  IFS=: read -ra dirs <<<"$PATH"
  for d in "${dirs[@]}"; do
    # Earlier folders win, as on PATH: ln leaves a name that is already there.
    if [[ -d $d ]]; then ln -s "$d"/* "$dir"/ 2>/dev/null || true; fi
  done
  rm -f "$dir"/{node,nodejs,npm,npx,corepack}
}
