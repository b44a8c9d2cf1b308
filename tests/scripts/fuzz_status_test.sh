#!/usr/bin/env bash
# tests/scripts/fuzz_status_test.sh <source root>: scripts/fuzz judges each target by that
# target's own exit status, also when a later child of the script has taken a finished target's
# process id before the summary is written.
#
# scripts/fuzz runs from a copy in a temporary folder, with stand-in fuzz targets and a stand-in
# cmake, as process 1 of a process-id namespace of its own: there the id of a finished target is
# handed to the script's next child on purpose (through /proc/sys/kernel/ns_last_pid), so the
# order is certain. Exits 77 (skipped) where no such namespace can be made.
set -euo pipefail
src="$(cd "$1" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

isolate=(unshare --pid --fork --mount-proc --kill-child)
if ! "${isolate[@]}" true 2>/dev/null; then
  isolate=(unshare --user --map-root-user --pid --fork --mount-proc --kill-child)
  if ! "${isolate[@]}" true 2>/dev/null; then
    echo "no process-id namespace can be made here: skipped"
    exit 77
  fi
fi

failures=0
fail() {
  echo "FAIL [$case_name]: $*"
  failures=$((failures + 1))
}

# run_case NAME EXPECTED_EXIT TARGET:KIND... then the lines the output must hold, after "--".
# Kinds: "clean" ends 0; "reused" ends 0 and has its process id given to the script's next
# child; "crash" reports an AddressSanitizer error and ends 1.
run_case() {
  case_name="$1" expected_exit="$2"
  shift 2
  local specs=()
  while [[ $1 != -- ]]; do specs+=("$1"); shift; done
  shift
  local expected_lines=("$@")

  local dir="$tmp/$case_name"
  local root="$dir/root" build="$dir/build" bin="$dir/bin" sync="$dir/sync"
  mkdir -p "$root/scripts" "$build/fuzz" "$bin" "$sync"
  cp "$src/scripts/fuzz" "$root/scripts/fuzz"
  mkfifo "$sync/fifo"

  printf '#!/bin/sh\nexit 0\n' >"$bin/cmake"
  # The script's pause in its start loop. It never forks, and while a target's id is about to be
  # handed on it returns only once that is arranged, so the script's next child is the one that
  # gets the id; "sleeping" tells the target that the script is held so.
  cat >"$bin/sleep" <<EOF
#!/usr/bin/env bash
exec 9<>"$sync/fifo"
read -t "\$1" -u 9 || true
if [[ -e "$sync/pending" && ! -e "$sync/armed" ]]; then
  : >"$sync/sleeping"
  while [[ ! -e "$sync/armed" ]]; do read -t 0.01 -u 9 || true; done
fi
EOF
  # Waits, without forking, until the finished target's subshell is gone, then makes its id the
  # next one the namespace gives out.
  cat >"$sync/hand_on" <<EOF
#!/usr/bin/env bash
exec 9<>"$sync/fifo"
while [[ -e /proc/\$1 ]]; do read -t 0.01 -u 9 || true; done
echo \$((\$1 - 1)) >/proc/sys/kernel/ns_last_pid
: >"$sync/armed"
EOF
  chmod +x "$bin/cmake" "$bin/sleep" "$sync/hand_on"

  local names=() spec name kind
  for spec in "${specs[@]}"; do
    name="${spec%%:*}" kind="${spec#*:}"
    names+=("$name")
    {
      echo '#!/usr/bin/env bash'
      case "$kind" in
        reused)
          # The target's parent is the script's subshell for it, whose id the script waits on.
          echo ": >'$sync/pending'"
          echo "while [[ ! -e '$sync/sleeping' ]]; do /usr/bin/sleep 0.01; done"
          echo "'$sync/hand_on' \$PPID </dev/null >/dev/null 2>&1 &"
          ;;
      esac
      case "$kind" in
        crash)
          echo 'echo "==1==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011"'
          echo 'echo "SUMMARY: AddressSanitizer: heap-buffer-overflow"'
          echo 'exit 1'
          ;;
        *)
          echo 'echo "stat::number_of_executed_units: 1259932"'
          echo 'echo "Done 1259932 runs in 1 second(s)"'
          ;;
      esac
    } >"$build/fuzz/fuzz_$name"
    chmod +x "$build/fuzz/fuzz_$name"
  done

  # The limit only ends a run that hangs: one case has taken over 60 s on a machine at a load of
  # 100, and the entry's own time-out is 600 s.
  local out code=0
  out="$(cd "$dir" && PATH="$bin:$PATH" KESA_FUZZ_BUILD="$build" KESA_FUZZ_JOBS=1 \
    timeout 250 "${isolate[@]}" "$root/scripts/fuzz" 1 "${names[@]}" 2>&1)" || code=$?

  if [[ $code != "$expected_exit" ]]; then fail "exit status $code, expected $expected_exit"; fi
  local line
  for line in "${expected_lines[@]}"; do
    grep -qE -- "$line" <<<"$out" || fail "no line matching '$line'"
  done
  if grep -q 'not a child' <<<"$out"; then fail "the script lost a target's status"; fi
  if [[ " ${specs[*]}" == *:reused* && ! -e $sync/armed ]]; then fail "no process id was handed on"; fi
  if ((failures)); then
    echo "---- output of [$case_name]"
    echo "$out"
  fi
}

run_case clean_target_whose_id_was_taken 0 first:reused second:clean -- \
  '^first +ok +1259932 executions' '^second +ok ' 'fuzzing found nothing in 1s per target'
run_case crash_among_clean_targets 1 first:reused second:crash third:clean -- \
  '^first +ok ' '^second +FAILED ' '^third +ok ' 'heap-buffer-overflow' \
  'fuzzing found a fault: see fuzz/crashes/'

if ((failures)); then exit 1; fi
