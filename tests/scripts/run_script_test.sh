#!/usr/bin/env bash
# scripts/run.sh on a machine without a display: the workstation runs under
# Xvfb with the local backend and processing service, a screenshot of the
# first screen is saved, the detector's training dataset is written, and when
# the client has ended no process the run started is left behind.
# Usage: run_script_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
root="$1"
build="$2"
work="$(mktemp -d)"
trap 'pkill -f "$work/" 2>/dev/null || true; rm -rf "$work"' EXIT

export TONVIK_RUN_DIR="$work/run" TONVIK_BUILD_DIR="$build" TONVIK_RUN_SKIP_SETUP=1
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

if ! timeout 180 bash "$root/scripts/run.sh" >"$work/out.log" 2>&1; then
  echo "FAIL: run.sh failed"; cat "$work/out.log"; exit 1
fi
grep -q '^run: local backend at http://127.0.0.1:' "$work/out.log" || { echo "FAIL: no backend"; cat "$work/out.log"; exit 1; }
grep -q '^run: local processing service at http://127.0.0.1:' "$work/out.log" ||
  { echo "FAIL: no processing service"; cat "$work/out.log"; exit 1; }
grep -q "^run: screenshot of the first screen: $work/run/first-screen.png" "$work/out.log" ||
  { echo "FAIL: no screenshot line"; cat "$work/out.log"; exit 1; }
[ -s "$work/run/first-screen.png" ] || { echo "FAIL: empty screenshot"; exit 1; }

# The detector's training dataset holds every family of machine voice, as WAV files the service can read.
dataset="$(find "$work/run" -type d -name automl | head -n 1)"
[ -n "$dataset" ] || { echo "FAIL: no training dataset"; cat "$work/out.log"; exit 1; }
for take in ai/hard-tuned_0_vibrato0.wav ai/diphone_kal_hymn.wav ai/diphone_ked_leaps.wav human/natural_0_vibrato35.wav; do
  [ "$(head -c 4 "$dataset/$take" 2>/dev/null)" = "RIFF" ] || { echo "FAIL: $take is not in the dataset"; ls -R "$dataset"; exit 1; }
done

# The servers were started with data folders inside the run folder.
for _ in $(seq 1 20); do
  pgrep -f "$work/run/" >/dev/null || break
  sleep 0.1
done
if left="$(pgrep -af "$work/run/")"; then
  echo "FAIL: still running after the client ended:"; echo "$left"; exit 1
fi
echo "run.sh: servers started, screenshot saved, training dataset written, nothing left running"
