#!/usr/bin/env bash
# Sets up (missing packages, Debug build with ASan and UBSan) and runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" debug
cd "$root/build/debug"
ctest --output-on-failure -j "$(nproc)" --timeout 600 </dev/null
