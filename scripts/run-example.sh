#!/usr/bin/env bash
# Builds the Release tool (installing missing packages first) and runs the schedule audit on the
# small example snapshot, printing its one-line JSON report.
# Usage: scripts/run-example.sh [snapshot]   (default: examples/q40-small.json)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
input=${1:-$root/examples/q40-small.json}

"$root/scripts/setup.sh" release
if [[ ! -f "$input" ]]; then
  echo "run-example: no snapshot at $input (pass the path of one as the first argument)" >&2
  exit 2
fi
exec "$root/build/release/meridel-audit/meridel_audit" schedule "$input"
