#!/usr/bin/env bash
# The user's journey through the real program: tonvik_pro_client under Xvfb
# on the local backend and processing service, driven by the keyboard alone.
# A screenshot is saved at every step into OUT_DIR (look at them).
# Usage: journey_test.sh BUILD_DIR OUT_DIR
set -euo pipefail
build="$1"
out="$2"
bin="$build/bin"
work="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$out"
rm -f "$out"/*.png

fail() {
  echo "FAIL: $*"
  echo "--- client log"; cat "$work/client.log" 2>/dev/null || true
  exit 1
}

# Waits for a line in a log, at most `seconds`.
wait_for() {
  local pattern="$1" log="$2" seconds="${3:-20}"
  for _ in $(seq 1 $((seconds * 10))); do
    grep -q -- "$pattern" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

serve() {
  local name="$1"
  shift
  "$@" >"$work/$name.log" 2>&1 &
  pids+=("$!")
  wait_for '^listening on ' "$work/$name.log" || fail "$name did not start"
  grep -m1 '^listening on ' "$work/$name.log" | sed 's/^listening on //'
}

step=0
shot() {
  step=$((step + 1))
  sleep 0.5  # let the page finish painting
  import -display "$DISPLAY" -window root "$(printf '%s/%02d-%s.png' "$out" "$step" "$1")"
}

# The local stack: one account, current terms, the two servers.
data="$work/backend"
printf 'journey-pass-1\n' | "$bin/tonvik_backend" user add --data "$data" --email singer@tonvik.local --pwhash min \
  >/dev/null
printf 'Tonvik Terms of Use\n\nAnalyse only recordings you may process.\n' >"$work/terms.txt"
printf 'Tonvik, the vocal-analysis workstation.\n' >"$work/about.txt"
"$bin/tonvik_backend" seed --data "$data" --terms-title "Terms of Use" --terms-file "$work/terms.txt" \
  --about-file "$work/about.txt" >/dev/null
backend_url="$(serve backend "$bin/tonvik_backend" serve --data "$data" --port 0 --pwhash min)"
anon_key="$("$bin/tonvik_backend" keys --data "$data")"
secret_file="$("$bin/tonvik_backend" keys --data "$data" --jwt-secret-file)"
service_url="$(serve processing "$bin/tonvik_processing" serve --data "$work/processing" --port 0 \
  --jwt-secret-file "$secret_file")"
printf 'backend_url=%s\nbackend_anon_key=%s\nservice_base_url=%s\ndocuments_dir=%s\n' \
  "$backend_url" "$anon_key" "$service_url" "$work/documents" >"$work/tonvik.ini"

# A display of our own.
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=("$!")
exec 5>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime" SDL_AUDIODRIVER=dummy
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

TONVIK_CONFIG="$work/tonvik.ini" "$bin/tonvik_pro_client" >"$work/client.log" 2>&1 &
client=$!
pids+=("$client")
wait_for 'window shown' "$work/client.log" || fail "no window"
window="$(xdotool search --sync --onlyvisible --pid "$client" | head -1)"
xdotool windowfocus --sync "$window" 2>/dev/null || true

keys() { xdotool key --delay 40 "$@"; }
type_text() { xdotool type --delay 20 "$1"; }

wait_for 'Session gate: sign-in' "$work/client.log" || fail "the sign-in page did not open"
shot sign-in
type_text "singer@tonvik.local"
keys Tab
type_text "journey-pass-1"
shot sign-in-filled
keys Return

wait_for 'Session gate: terms' "$work/client.log" || fail "the terms page did not open after signing in"
shot terms
keys space Tab
shot terms-ticked
keys space

wait_for 'Session gate: workstation' "$work/client.log" || fail "the workstation did not open after the terms"
shot workstation

keys space  # "Sign Out" has the focus
for _ in $(seq 1 100); do
  [ "$(grep 'Session gate:' "$work/client.log" | tail -1)" = "Session gate: sign-in" ] && break
  sleep 0.1
done
[ "$(grep 'Session gate:' "$work/client.log" | tail -1)" = "Session gate: sign-in" ] || fail "signing out did not return to sign-in"
shot signed-out

kill "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true
echo "journey: sign in, accept the terms, reach the workstation, sign out; $step screenshots in $out"
