#!/usr/bin/env bash
# Peak memory of the schedule audit on many problems without transfers, where nearly every tile of
# every phase is idle: the kept phases should cost about as much as their part of the report.
# Usage: bench/idle_problems_memory.sh [problems] [tile count] [tool]
#   (defaults: 1000 problems, 1472 tiles, build/release/meridel-audit/meridel_audit)
# Prints the problem count, the report's size and the run's peak resident set size.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
problems=${1:-1000}
tiles=${2:-1472}
tool=${3:-$root/build/release/meridel-audit/meridel_audit}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The array form of a problem, [phase id, transfers], keeps the snapshot small.
{
  printf '[1,%s,[' "$tiles"
  for ((i = 0; i < problems; ++i)); do
    ((i > 0)) && printf ','
    printf '[%s,[]]' "$i"
  done
  printf ']]'
} >"$work/snapshot.json"

/usr/bin/time -v "$tool" schedule "$work/snapshot.json" >"$work/report.json" 2>"$work/time.txt" || {
  cat "$work/time.txt" >&2
  exit 1
}
peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
echo "problems=$problems tiles=$tiles snapshot_bytes=$(stat -c %s "$work/snapshot.json")" \
  "report_bytes=$(stat -c %s "$work/report.json") peak_rss_kb=$peak_kb"
