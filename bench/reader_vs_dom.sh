#!/usr/bin/env bash
# The snapshot reader against a general JSON reader, as whole processes: generates a snapshot of
# about 100 MB whose tile count is 0, so that meridel_audit reads all of it and stops at the
# tile-count check of the first scheduling run, then runs the tool and json_dom_anchor (a
# simdjson DOM load and walk of the same file) in turn. Prints each one's median wall time and
# peak memory and the median of the pairwise time ratios, tool / anchor.
# Usage: bench/reader_vs_dom.sh [build directory, default build/release] [runs, default 9]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
runs=${2:-9}
tool=$build/meridel-audit/meridel_audit
anchor=$build/bench/json_dom_anchor
generator=$build/bench/generate_snapshot

for program in "$tool" "$generator" /usr/bin/time; do
  [[ -x $program ]] || { echo "reader_vs_dom: $program is missing; build $build first" >&2; exit 1; }
done
if [[ ! -x $anchor ]]; then
  echo "reader_vs_dom: $anchor is missing: install libsimdjson-dev, then configure and build" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
snapshot=$work/snapshot.json
"$generator" 42 100M "$work/generated.json"
sed '1s/"tile_count":1472,/"tile_count":0,/' "$work/generated.json" >"$snapshot"
rm "$work/generated.json"
if ! head -c 64 "$snapshot" | grep -q '"tile_count":0,'; then
  echo "reader_vs_dom: the generated snapshot does not start as expected" >&2
  exit 1
fi

# One run of a command: its wall time in microseconds and its peak resident set in KiB. The
# tool's exit status is 1 here, by design.
measure() {
  local start end peak
  start=$(date +%s%N)
  peak=$({ /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -n 1)
  end=$(date +%s%N)
  echo "$(((end - start) / 1000)) $peak"
}

echo "snapshot: $(stat -c %s "$snapshot") bytes; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tool says: $("$tool" schedule "$snapshot" 2>&1 >/dev/null || true)"
# One unmeasured run each, so that both find the file in the page cache.
measure "$tool" schedule "$snapshot" >/dev/null
measure "$anchor" "$snapshot" >/dev/null
for ((i = 0; i < runs; ++i)); do
  echo "$(measure "$tool" schedule "$snapshot") $(measure "$anchor" "$snapshot")"
done >"$work/runs"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
tool_wall=$(awk '{ print $1 / 1e6 }' "$work/runs" | median)
tool_peak=$(awk '{ print $2 / 1024 }' "$work/runs" | median)
anchor_wall=$(awk '{ print $3 / 1e6 }' "$work/runs" | median)
anchor_peak=$(awk '{ print $4 / 1024 }' "$work/runs" | median)
ratio=$(awk '{ print $1 / $3 }' "$work/runs" | median)
printf '%-8s median wall %.3f s, peak %.1f MiB\n' tool "$tool_wall" "$tool_peak" anchor \
  "$anchor_wall" "$anchor_peak"
printf 'wall time tool / anchor, median of %d pairs: %.3f\n' "$runs" "$ratio"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
