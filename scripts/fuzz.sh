#!/usr/bin/env bash
# Builds one libFuzzer target with clang (address + undefined-behaviour
# sanitizers) in its own build folder and runs it for SECONDS.
#   scripts/fuzz.sh TARGET SECONDS     TARGET: multipart json rest_query jwt audio_decode tvp_archive project_json
# New inputs are kept in $TONVIK_FUZZ_DIR/corpus/TARGET (default build-fuzz/);
# the seeds in fuzz/corpus/TARGET are read, never written. A crash leaves its
# input in $TONVIK_FUZZ_DIR/findings/; add it to fuzz/corpus/TARGET once fixed
# so every ordinary test run replays it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: scripts/fuzz.sh TARGET SECONDS}"
seconds="${2:?usage: scripts/fuzz.sh TARGET SECONDS}"
build="${TONVIK_FUZZ_DIR:-$root/build-fuzz}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTONVIK_FUZZ=ON -DTONVIK_BUILD_APP=OFF -DTONVIK_BUILD_TESTS=OFF -DTONVIK_BUILD_BENCH=OFF
fi
cmake --build "$build" --target "fuzz_$target" -- -j"${TONVIK_JOBS:-1}"
mkdir -p "$build/corpus/$target" "$build/findings"
# Leaks at exit of the in-process servers are not findings; crashes and sanitizer reports are.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
"$build/bin/fuzz_$target" "$build/corpus/$target" "$root/fuzz/corpus/$target" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
  -artifact_prefix="$build/findings/$target-"
