#!/usr/bin/env bash
# The schedule audit's parallel speedup beside what the machine gives pure compute in the same run.
# Usage: bench/audit_speedup.sh [build dir] (default build/release; build it first)
# Settings: ROUNDS (default 5) rounds per snapshot, WORKERS (default 15) workers against one,
# AUDIT (default the build's meridel_audit) the audit binary to time, e.g. another build's.
#
# Inputs: 60 problems of about 150 and of about 800 transfers on 1472 tiles, made by
#   generate_audit_snapshot 60 150 FILE   and   generate_audit_snapshot 60 800 FILE
# Each round runs, back to back: the audit with 1 worker, the spin anchor on 1 thread, the audit
# with WORKERS workers, the anchor on WORKERS threads. The anchor (bench/spin_anchor) does pure
# register work in 60 tasks, sized so that its one-thread run takes as long as the audit's; it
# shows how far WORKERS threads can speed anything up under the machine's current load. The
# medians of the rounds give each speedup; "ratio" is the audit's speedup over the anchor's, and
# "rounds" the median of that ratio taken in each round alone: the one-worker times drift by a
# fifth or more over a minute on a shared machine, and the runs of one round lie closer together.
# The reports of 1 and WORKERS workers must be the same bytes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
rounds=${ROUNDS:-5}
workers=${WORKERS:-15}
audit=${AUDIT:-$build/meridel-audit/meridel_audit}
spin="$build/bench/spin_anchor"
tasks=60

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Wall seconds of one command, its standard output sent to the file in $out.
out=/dev/null
seconds() {
  local start=$EPOCHREALTIME
  "$@" >"$out"
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

run_audit() { MERIDEL_NUM_THREADS=$1 "$audit" schedule "$2"; }

echo "audit: $audit"
echo "load: $(uptime)"
printf '%-10s %9s %9s %8s %9s %9s %8s %6s %6s\n' snapshot audit_1 audit_N speedup spin_1 spin_N anchor \
  ratio rounds
for transfers in 150 800; do
  snapshot="$work/p$transfers.json"
  "$build/bench/generate_audit_snapshot" "$tasks" "$transfers" "$snapshot"

  # Size the anchor: a short one-thread run gives its rate, one audit the time to match.
  probe_steps=2000000
  probe=$(seconds "$spin" 1 "$tasks" "$probe_steps")
  target=$(seconds run_audit 1 "$snapshot")
  steps=$(awk -v p="$probe" -v t="$target" -v s="$probe_steps" 'BEGIN { printf "%d", s * t / p }')

  a1=() aN=() s1=() sN=() per_round=()
  for ((r = 0; r < rounds; r++)); do
    out="$work/one.json"
    a1+=("$(seconds run_audit 1 "$snapshot")")
    out=/dev/null
    s1+=("$(seconds "$spin" 1 "$tasks" "$steps")")
    out="$work/many.json"
    aN+=("$(seconds run_audit "$workers" "$snapshot")")
    out=/dev/null
    sN+=("$(seconds "$spin" "$workers" "$tasks" "$steps")")
    if ! cmp -s "$work/one.json" "$work/many.json"; then
      echo "audit_speedup: the reports of 1 and $workers workers differ" >&2
      exit 1
    fi
    per_round+=("$(awk -v a1="${a1[r]}" -v aN="${aN[r]}" -v s1="${s1[r]}" -v sN="${sN[r]}" \
      'BEGIN { printf "%.4f", (a1 / aN) / (s1 / sN) }')")
  done
  awk -v name="p$transfers" -v a1="$(median "${a1[@]}")" -v aN="$(median "${aN[@]}")" \
      -v s1="$(median "${s1[@]}")" -v sN="$(median "${sN[@]}")" \
      -v rounds="$(median "${per_round[@]}")" 'BEGIN {
    printf "%-10s %9.3f %9.3f %7.2fx %9.3f %9.3f %7.2fx %6.2f %6.2f\n",
           name, a1, aN, a1 / aN, s1, sN, s1 / sN, (a1 / aN) / (s1 / sN), rounds
  }'
done
echo "load: $(uptime)"
