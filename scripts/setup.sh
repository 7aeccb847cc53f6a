#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh [release|debug]   (default: release)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-release}
# Checked before anything is installed, so that a typo costs nothing.
case "$kind" in
  release) build_type=Release ;;
  debug) build_type=Debug ;;
  *) echo "setup: unknown build kind '$kind' (expected release or debug)" >&2; exit 2 ;;
esac

packages=(cmake ninja-build g++ pkg-config capnproto libcapnp-dev libtbb-dev libfmt-dev
          libboost-stacktrace-dev libgtest-dev libgmock-dev libbenchmark-dev libmimalloc-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "setup: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null >&2
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >&2
  else
    echo "setup: missing Debian packages: ${missing[*]}" >&2
    echo "setup: install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

build="$root/build/$kind"
# Build progress goes to stderr, so that a command that sets up and then runs the tool prints only
# the tool's report on stdout.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
cmake --build "$build" >&2
