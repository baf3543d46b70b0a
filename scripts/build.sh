#!/usr/bin/env bash
# Configures and builds the whole tree into build/ (or $TONVIK_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TONVIK_BUILD_DIR:-$root/build}"
build_type="${TONVIK_BUILD_TYPE:-RelWithDebInfo}"
# Relative paths in the compiler cache let every checkout of the tree share it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@"
fi
cmake --build "$build" -- -j"${TONVIK_JOBS:-$(nproc)}"
