#!/usr/bin/env bash
# Peak memory of `meridel_audit patch` on hostile packages: 64 MiB messages whose one list (inputs,
# host calls or profile steps) holds 16 Mi elements of no data and no pointers, and a 1 MiB file
# whose segment table claims 4 Gi words, run under a 600000 KiB address-space limit.
# Usage: bench/package_memory.sh [build dir]   (default build/release; needs /usr/bin/time)
#   TOOL=<meridel_audit binary> measures another build of the tool on the same inputs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
tool=${TOOL:-$build/meridel-audit/meridel_audit}
generate=$build/bench/generate_package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # name, then the command; prints status, peak resident memory and the first error line
  local name=$1
  shift
  local status=0
  /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null 2>"$work/err" || status=$?
  printf '%-22s status %-3s peak %8s KiB  %s\n' "$name" "$status" "$(tail -n 1 "$work/peak")" \
    "$(head -n 1 "$work/err" | cut -c 1-90)"
}

uptime
for list in inputs host-calls profile-steps; do
  "$generate" zero-size "$list" $((16 << 20)) $((64 << 20)) "$work/$list.zpkg"
  run "$list" "$tool" patch "$work/$list.zpkg"
  rm "$work/$list.zpkg"
done
# Segment count 1, one segment of 0xFFFFFFFF words, then zeros up to 1 MiB.
{ printf '\0\0\0\0\377\377\377\377'; head -c $(((1 << 20) - 8)) /dev/zero; } >"$work/table.zpkg"
run "lying table, ulimit" bash -c 'ulimit -v 600000 && exec "$0" patch "$1"' "$tool" \
  "$work/table.zpkg"
