#!/usr/bin/env bash
# The one test command: installs dependencies, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup-deps.sh"
"$root/scripts/build.sh"
build="${TONVIK_BUILD_DIR:-$root/build}"
export QT_QPA_PLATFORM=offscreen
export SDL_AUDIODRIVER=dummy
ctest --test-dir "$build" --output-on-failure --timeout 300 -j"$(nproc)" "$@"
