#!/usr/bin/env bash
# CPU time (user+sys of the build and every process under it) of a full build
# of one or two source trees, each configured into an empty temporary folder
# with ccache disabled, one after the other. Wall time moves with the
# machine's load; CPU time is what a two-core machine pays.
#   bench/build_cpu.sh [-j N] [-k] <tree> [<second tree>]
# -k keeps the build folders (their paths are printed). Pin the cores from
# outside: taskset -c 2-7 bench/build_cpu.sh -j 5 /work/main .
set -euo pipefail

jobs=$(nproc)
keep=0
while getopts "j:k" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    k) keep=1 ;;
    *) echo "usage: $0 [-j N] [-k] <tree> [<second tree>]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 [-j N] [-k] <tree> [<second tree>]" >&2
  exit 2
fi

export CCACHE_DISABLE=1

# Prints the CPU seconds of building <tree>; the build's output goes to a log
# in the build folder, shown only when the build fails. It runs in a subshell
# ($(measure ...)), so the folder is removed when that subshell ends.
measure() {
  local tree build cpu
  tree=$(cd "$1" && pwd)
  build=$(mktemp -d "${TMPDIR:-/tmp}/build_cpu.XXXXXX")
  if [[ $keep -eq 0 ]]; then trap "rm -rf '$build'" EXIT; fi
  cmake -S "$tree" -B "$build" -G Ninja >"$build/configure.log" 2>&1 \
    || { cat "$build/configure.log" >&2; return 1; }
  # GNU time counts every descendant the build waited for (ninja, gcc, cc1plus, ld).
  /usr/bin/time -f "%U %S %e" -o "$build/time.txt" \
    ninja -C "$build" -j "$jobs" >"$build/build.log" 2>&1 \
    || { tail -n 50 "$build/build.log" >&2; return 1; }
  read -r user sys wall <"$build/time.txt"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
  echo "$tree: cpu ${cpu} s (user ${user} s, sys ${sys} s), wall ${wall} s, -j ${jobs}" >&2
  if [[ $keep -eq 1 ]]; then echo "  build folder: $build" >&2; fi
  echo "$cpu"
}

first=$(measure "$1")
if [[ $# -eq 2 ]]; then
  second=$(measure "$2")
  awk -v a="$first" -v b="$second" 'BEGIN { if (a > 0) printf "ratio second/first: %.3f (%.1f s / %.1f s)\n", b / a, b, a }'
fi
