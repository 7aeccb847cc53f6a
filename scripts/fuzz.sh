#!/usr/bin/env bash
# Builds one libFuzzer target with clang (build/fuzz) and runs it for a while on its corpus.
# Usage: scripts/fuzz.sh <target> <seconds> [seed dir...]
#   The corpus lives in fuzz-corpus/<target>/ (not committed) and grows across runs; seed dirs
#   (for example examples/) are read but not written. A <target>.dict beside the target's source
#   is used as the mutation dictionary. Crashes land in fuzz-corpus/<target>-crashes/.
set -euo pipefail

if (($# < 2)); then
  echo "usage: scripts/fuzz.sh <target> <seconds> [seed dir...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# std::expected under libstdc++ needs clang 16 or later.
cxx=${CXX:-}
if [[ -z $cxx ]]; then
  for candidate in clang++-19 clang++-18 clang++-17 clang++-16; do
    if command -v "$candidate" >/dev/null; then cxx=$candidate; break; fi
  done
fi
if [[ -z $cxx ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    echo "fuzz: installing clang-16" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null
    apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev </dev/null >/dev/null
    cxx=clang++-16
  else
    echo "fuzz: needs clang 16 or later: sudo apt-get install clang-16 libclang-rt-16-dev" >&2
    exit 1
  fi
fi
cc=${CC:-${cxx/clang++/clang}}

build="$root/build/fuzz"
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELK_FUZZ=ON >/dev/null
cmake --build "$build" --target "$target" -j "${JOBS:-6}"

binary=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
corpus="$root/fuzz-corpus/$target"
crashes="$root/fuzz-corpus/$target-crashes"
mkdir -p "$corpus" "$crashes"

options=(-max_total_time="$seconds" -artifact_prefix="$crashes/" -print_final_stats=1)
dict=$(find "$root" -path "$root/build" -prune -o -name "$target.dict" -print | head -n 1)
[[ -n $dict ]] && options+=(-dict="$dict")

# Deep nesting and long values need inputs beyond libFuzzer's default length limit.
exec "$binary" "${options[@]}" -max_len="${MAX_LEN:-65536}" "$corpus" "$@"
