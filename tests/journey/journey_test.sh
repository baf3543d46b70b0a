#!/usr/bin/env bash
# The user's journey through the real program: tonvik_pro_client under Xvfb
# on the local backend and processing service, driven by the keyboard and,
# where a user points at a note, the mouse. Sign in, accept the terms, sign
# out and in again, upload a sung melody, see its notes, open one in the note
# inspector. A screenshot is saved at every step into OUT_DIR (look at them).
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

# serve NAME VAR COMMAND...: starts a server, keeps its pid for the clean-up
# and sets VAR to the address it listens on. Not inside $(...): a subshell's
# pid list would be lost and the server left running after the test.
serve() {
  local name="$1" var="$2"
  shift 2
  "$@" >"$work/$name.log" 2>&1 &
  pids+=("$!")
  wait_for '^listening on ' "$work/$name.log" || fail "$name did not start"
  printf -v "$var" '%s' "$(grep -m1 '^listening on ' "$work/$name.log" | sed 's/^listening on //')"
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
serve backend backend_url "$bin/tonvik_backend" serve --data "$data" --port 0 --pwhash min
anon_key="$("$bin/tonvik_backend" keys --data "$data")"
secret_file="$("$bin/tonvik_backend" keys --data "$data" --jwt-secret-file)"
serve processing service_url "$bin/tonvik_processing" serve --data "$work/processing" --port 0 \
  --jwt-secret-file "$secret_file"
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

TONVIK_CONFIG="$work/tonvik.ini" "$bin/tonvik_pro_client" --verbose >"$work/client.log" 2>&1 &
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

# The main menu button has the focus: open the menu (Return; Space is the
# transport's key) and take "Log Out", the entry before the last ("Delete Account").
keys Return
sleep 0.3
shot main-menu
keys Up Up Return
for _ in $(seq 1 100); do
  [ "$(grep 'Session gate:' "$work/client.log" | tail -1)" = "Session gate: sign-in" ] && break
  sleep 0.1
done
[ "$(grep 'Session gate:' "$work/client.log" | tail -1)" = "Session gate: sign-in" ] || fail "signing out did not return to sign-in"
shot signed-out

# Back in: the terms are accepted already, so the workstation opens at once.
keys ctrl+a
type_text "singer@tonvik.local"
keys Tab ctrl+a
type_text "journey-pass-1"
keys Return
for _ in $(seq 1 100); do
  [ "$(grep 'Session gate:' "$work/client.log" | tail -1)" = "Session gate: workstation" ] && break
  sleep 0.1
done
[ "$(grep 'Session gate:' "$work/client.log" | tail -1)" = "Session gate: workstation" ] || fail "signing in again did not reach the workstation"
# The launch animation plays over the workstation, then fades and is gone.
shot launch-animation
sleep 6.5
shot workstation-ready

# Upload a sung melody as a single vocals stem: Ctrl+I (Load New Audio), the file's path, then
# "Single Stem" (vocals is preselected) and "Proceed".
"$bin/write_sung_voice" "$work/melody.wav" || fail "could not write the melody"
# load_audio FILE [SHOT]: Ctrl+I (Load New Audio) and the file's path in the file dialog.
# Without a window manager nothing moves the keyboard focus between windows;
# the journey gives it to each window it types into, as a user's click would.
load_audio() {
  xdotool windowfocus --sync "$window" 2>/dev/null || true
  keys ctrl+i
  # A window of the client's own that is not the main one: the file dialog.
  for _ in $(seq 1 100); do
    [ "$(xdotool search --onlyvisible --pid "$client" 2>/dev/null | wc -l)" -gt 1 ] && break
    sleep 0.1
  done
  [ "$(xdotool search --onlyvisible --pid "$client" 2>/dev/null | wc -l)" -gt 1 ] || fail "Ctrl+I opened no file dialog"
  sleep 0.5
  [ -z "${2:-}" ] || shot "$2"
  type_text "$1"
  keys Return
}
load_audio "$work/melody.wav" file-dialog
question="$(timeout 20 xdotool search --sync --onlyvisible --name 'Audio Upload Type' | head -1)" ||
  fail "the upload questions did not open"
xdotool windowfocus --sync "$question" 2>/dev/null || true
sleep 0.3
# "Single Stem" is the second choice, 78 px down the dialog.
xdotool mousemove --window "$question" 17 78 click 1
sleep 0.3
shot upload-type
keys Return
wait_for 'Loading aligned/cached RAM buffer for track \[vocals\]' "$work/client.log" 60 ||
  fail "the vocals stem did not arrive"
sleep 1
shot notes

# A note body is drawn in its tuning colour; find one on the roll (right of
# the key column, which lights keys in the same colours) and click it.
import -display "$DISPLAY" -window root "$work/screen.png"
hit="$(convert "$work/screen.png" -crop 1200x700+60+80 +repage txt:- 2>/dev/null |
  grep -m1 -iE '#(40C4FF|FFD740|FF5252)' | cut -d: -f1)" || true
[ -n "$hit" ] || fail "no note in a tuning colour on the canvas"
x=$(( ${hit%,*} + 60 + 2 ))
y=$(( ${hit#*,} + 80 + 2 ))
xdotool mousemove --sync "$x" "$y" click 1
sleep 1
shot note-inspector
keys Escape
sleep 0.5
shot inspector-closed

# A second song, a full mix this time: a baritone (E3-D4) over drums, a bass line and held chords. The
# service separates it; the workstation opens on its VOCALS (streamed, or loaded from the cache), whose notes
# keep their sung pitch over the bass.
"$bin/write_sung_voice" "$work/band.wav" --band --transpose -12 || fail "could not write the band"
answer() {  # focuses the dialog titled $1 and accepts it with Return
  local dialog
  dialog="$(timeout 20 xdotool search --sync --onlyvisible --name "$1" | head -1)" || fail "\"$1\" did not open"
  xdotool windowfocus --sync "$dialog" 2>/dev/null || true
  sleep 0.3
  [ -z "${2:-}" ] || shot "$2"
  keys Return
}
vocalsLoads=$(grep -c 'for track \[vocals\]' "$work/client.log")
load_audio "$work/band.wav"
answer 'Audio Upload Type' mix-upload-type  # "Full Mix" is the first choice and chosen already
answer 'Select Acoustic Profile'
answer 'OPTIMIZE EXTRACTION'
for _ in $(seq 1 1200); do
  [ "$(grep -c 'for track \[vocals\]' "$work/client.log")" -gt "$vocalsLoads" ] && break
  sleep 0.1
done
[ "$(grep -c 'for track \[vocals\]' "$work/client.log")" -gt "$vocalsLoads" ] ||
  fail "the separated vocals of the mix did not arrive"
sleep 2
shot mix-separated-vocals

kill "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true
# Nothing the journey started may outlive it: every server's command line names the work folder.
trap - EXIT
cleanup
if pgrep -f -- "$work" >/dev/null; then
  pgrep -af -- "$work"
  echo "FAIL: processes of the journey still running"
  exit 1
fi
echo "journey: sign in, accept the terms, sign out and in, upload a melody, open a note, upload a full mix; $step screenshots in $out"
