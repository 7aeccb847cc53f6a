#!/usr/bin/env bash
# Whole-process speed and memory of `meridel_audit patch` on two generated packages of 212 MB
# (360 tiles, one 576 KiB code segment each):
#   sparse: a call sequence every 1024 words (a 2.8 MB report). The tool is timed side by side
#           with capnp_scan_anchor, the message reader alone mapping the file and scanning every
#           code word; the figure is the tool's time over the anchor's.
#   dense:  a call sequence every 8 words (a 352 MB report, 1.7 times the package). The figure is
#           the tool's peak resident memory over the report and the package together.
# Usage: bench/patch_audit_speed.sh [build dir] [rounds]   (default build/release, 7 rounds)
#   TOOL=<meridel_audit binary> measures another build of the tool on the same inputs.
# Needs /usr/bin/time. The packages (425 MB) and the dense report go to a temporary directory.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-7}
tool=${TOOL:-$build/meridel-audit/meridel_audit}
anchor=$build/bench/capnp_scan_anchor
generate=$build/bench/generate_package
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Wall seconds of one run of the command, its standard output thrown away.
seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  echo "$EPOCHREALTIME - $start" | bc -l
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

uptime
"$generate" 360 147456 "$work/sparse.zpkg" 1 1024
"$generate" 360 147456 "$work/dense.zpkg" 1 8
package_bytes=$(stat -c %s "$work/sparse.zpkg")

# The same calls found by both, and the page cache warm before the first timed run.
test "$("$anchor" "$work/sparse.zpkg")" -gt 0
"$tool" patch "$work/sparse.zpkg" >/dev/null
: >"$work/ratios"
: >"$work/tool"
: >"$work/anchor"
for _ in $(seq "$rounds"); do
  a=$(seconds "$anchor" "$work/sparse.zpkg")
  t=$(seconds "$tool" patch "$work/sparse.zpkg")
  echo "$a" >>"$work/anchor"
  echo "$t" >>"$work/tool"
  echo "$t / $a" | bc -l >>"$work/ratios"
done
printf 'sparse %d MB: tool %.3f s, anchor %.3f s (medians of %d); tool / anchor %.2f (median)\n' \
  $((package_bytes / 1000000)) "$(median <"$work/tool")" "$(median <"$work/anchor")" "$rounds" \
  "$(median <"$work/ratios")"

/usr/bin/time -f '%e %M' -o "$work/dense.time" "$tool" patch "$work/dense.zpkg" >"$work/report"
read -r wall peak_kib <"$work/dense.time"
report_bytes=$(stat -c %s "$work/report")
rm "$work/report"
printf 'dense %d MB: report %d MB, %.2f s, peak %d MB = %.2f x (report + package), %.2f x (1.2 report + package)\n' \
  $((package_bytes / 1000000)) $((report_bytes / 1000000)) "$wall" $((peak_kib * 1024 / 1000000)) \
  "$(echo "$peak_kib * 1024 / ($report_bytes + $package_bytes)" | bc -l)" \
  "$(echo "$peak_kib * 1024 / (1.2 * $report_bytes + $package_bytes)" | bc -l)"
