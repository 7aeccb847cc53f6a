#!/usr/bin/env bash
# Peak memory of the schedule audit on a large generated snapshot, with 1 worker and with N.
# Usage: bench/audit_memory.sh [build dir] (default build/release; build it first)
# Settings: WORKERS (default 15) workers against one, SIZE (default 20M) the snapshot's size for
# generate_snapshot, SEED (default 11), AUDIT (default the build's meridel_audit) the audit binary
# to measure, e.g. another build's.
#
# The snapshot (generate_snapshot SEED SIZE FILE 1472) holds a few giant problems of some 20,000
# transfers beside smaller ones. Prints the time and peak resident set size of each run, the peak
# over the snapshot's size, and the N-worker peak over the 1-worker peak. The two reports must be
# the same bytes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
workers=${WORKERS:-15}
size=${SIZE:-20M}
seed=${SEED:-11}
audit=${AUDIT:-$build/meridel-audit/meridel_audit}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

snapshot="$work/snapshot.json"
"$build/bench/generate_snapshot" "$seed" "$size" "$snapshot" 1472
input_bytes=$(stat -c %s "$snapshot")

# Seconds and peak kilobytes of one run with $1 workers; its report goes to $2.
measure() {
  MERIDEL_NUM_THREADS=$1 /usr/bin/time -f '%e %M' -o "$work/time.txt" "$audit" schedule "$snapshot" >"$2"
  cat "$work/time.txt"
}

echo "audit: $audit"
echo "load: $(uptime)"
read -r one_s one_kb < <(measure 1 "$work/one.json")
read -r many_s many_kb < <(measure "$workers" "$work/many.json")
if ! cmp -s "$work/one.json" "$work/many.json"; then
  echo "audit_memory: the reports of 1 and $workers workers differ" >&2
  exit 1
fi
awk -v in_b="$input_bytes" -v s1="$one_s" -v k1="$one_kb" -v sn="$many_s" -v kn="$many_kb" \
    -v n="$workers" 'BEGIN {
  printf "snapshot %.1f MiB\n", in_b / 1048576
  printf "1 worker:   %6.2f s  peak %6.1f MiB  %.2fx input\n", s1, k1 / 1024, k1 * 1024 / in_b
  printf "%d workers: %6.2f s  peak %6.1f MiB  %.2fx input  %.2fx one worker\n", n, sn, kn / 1024,
         kn * 1024 / in_b, kn / k1
}'
echo "load: $(uptime)"
