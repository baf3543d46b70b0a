#!/usr/bin/env bash
# Runs the workstation on the local stack: installs dependencies, builds,
# starts the local backend and processing service (those that are built),
# registers the tonvik:// link handler for this user and launches the client.
# Without a display the client runs under Xvfb and a screenshot of its first
# screen is saved; pass --keep-running to leave it running afterwards.
# Every process it starts ends when the client ends (or the script is
# interrupted). TONVIK_RUN_SKIP_SETUP=1 uses the build as it is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TONVIK_BUILD_DIR:-$root/build}"
state="${TONVIK_RUN_DIR:-$root/.run}"
keep_running=0
[ "${1:-}" = "--keep-running" ] && keep_running=1

if [ "${TONVIK_RUN_SKIP_SETUP:-0}" != 1 ]; then
  "$root/scripts/setup-deps.sh"
  "$root/scripts/build.sh"
fi
bin="$build/bin"
mkdir -p "$state/logs"

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a service in the background and sets service_url from its
# "listening on URL" line. Not called in a command substitution: the id of the
# process must reach `pids` in this shell, or nothing would end it.
service_url=""
start_service() {
  local name="$1"
  shift
  local log="$state/logs/$name.log"
  "$@" >"$log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 1 100); do
    if grep -q '^listening on ' "$log"; then
      service_url="$(grep -m1 '^listening on ' "$log" | sed 's/^listening on //')"
      return 0
    fi
    sleep 0.1
  done
  echo "run: $name did not start; see $log" >&2
  return 1
}

config="$state/tonvik.ini"
: >"$config"
chmod 600 "$config"

if [ -x "$bin/tonvik_backend" ]; then
  data="$state/backend"
  mkdir -p "$data"
  if [ ! -f "$state/.demo-account" ]; then
    password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20)"
    printf '%s\n' "$password" | "$bin/tonvik_backend" user add --data "$data" --email demo@tonvik.local >/dev/null
    printf 'Tonvik Terms of Use\n\nBy using Tonvik you agree to use it for lawful analysis of recordings you may process.\n' >"$state/terms.txt"
    printf 'Tonvik is a vocal-analysis workstation: separate a song into stems, see every sung note, correct and coach.\n' >"$state/about.txt"
    "$bin/tonvik_backend" seed --data "$data" --terms-title "Terms of Use" --terms-file "$state/terms.txt" \
      --about-file "$state/about.txt" >/dev/null
    touch "$state/.demo-account"
    echo "run: demo account created (shown once): demo@tonvik.local / $password"
  fi
  start_service backend "$bin/tonvik_backend" serve --data "$data" --port 0
  backend_url="$service_url"
  anon_key="$("$bin/tonvik_backend" keys --data "$data")"
  jwt_secret_file="$("$bin/tonvik_backend" keys --data "$data" --jwt-secret-file)"
  printf 'backend_url=%s\nbackend_anon_key=%s\n' "$backend_url" "$anon_key" >>"$config"
  # The local demo account is this deployment's administrator (the logo's long press).
  printf 'admin_email=%s\n' demo@tonvik.local >>"$config"
  echo "run: local backend at $backend_url"
else
  echo "run: local backend not built; skipping it"
fi

if [ -x "$bin/tonvik_processing" ]; then
  args=(serve --data "$state/processing" --port 0)
  [ -n "${jwt_secret_file:-}" ] && args+=(--jwt-secret-file "$jwt_secret_file")
  # The demo account is the administrator of the detector's training ("God Mode").
  [ -n "${backend_url:-}" ] && args+=(--backend-url "$backend_url" --admin-email demo@tonvik.local)
  # A small training dataset, synthesized on the first start so that ingest and optimisation have takes to
  # work on: hard-tuned takes (instant moves; two with vibrato added, as synthetic voices have it) and
  # Festival's diphone voices singing (flat notes, straight glides) as "ai", sung ones (vibrato, glides,
  # drift) as "human". The default weights miss the vibrato takes, so a search has something to find.
  dataset="$state/processing/automl"
  if [ ! -d "$dataset" ] && [ -x "$bin/write_sung_voice" ]; then
    rm -rf "$dataset.partial"
    mkdir -p "$dataset.partial/ai" "$dataset.partial/human"
    for take in "-5 0" "0 0" "-2 15" "3 30"; do
      read -r semitones vibrato <<<"$take"
      "$bin/write_sung_voice" "$dataset.partial/ai/hard-tuned_${semitones}_vibrato${vibrato}.wav" \
        --style hard-tuned --transpose "$semitones" --vibrato "$vibrato"
    done
    for take in "kal_diphone hymn" "ked_diphone leaps" "kal_diphone steps"; do
      read -r voice song <<<"$take"
      "$bin/write_sung_voice" "$dataset.partial/ai/diphone_${voice%_diphone}_${song}.wav" --festival "$voice" "$song" ||
        echo "run: Festival could not sing $song; the dataset has no diphone take of it"
    done
    for take in "-5 35" "-2 35" "0 35" "3 35" "1 10"; do
      read -r semitones vibrato <<<"$take"
      "$bin/write_sung_voice" "$dataset.partial/human/natural_${semitones}_vibrato${vibrato}.wav" \
        --style natural --transpose "$semitones" --vibrato "$vibrato"
    done
    mv "$dataset.partial" "$dataset"
    echo "run: placed a small synthesized training dataset in $dataset"
  fi
  start_service processing "$bin/tonvik_processing" "${args[@]}"
  printf 'service_base_url=%s\n' "$service_url" >>"$config"
  echo "run: local processing service at $service_url"
else
  echo "run: local processing service not built; skipping it"
fi

# The tonvik:// link handler and the .tvp project type, for this user.
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
sed "s|@EXEC@|$bin/tonvik_pro_client|" "$root/runner/desktop/tonvik.desktop.in" >"$apps/tonvik.desktop"
if command -v xdg-mime >/dev/null; then
  xdg-mime install --novendor "$root/runner/desktop/tonvik-project.xml" 2>/dev/null || true
  xdg-mime default tonvik.desktop x-scheme-handler/tonvik 2>/dev/null || true
  xdg-mime default tonvik.desktop application/x-tonvik-project 2>/dev/null || true
fi
command -v update-desktop-database >/dev/null && update-desktop-database "$apps" 2>/dev/null || true

export TONVIK_CONFIG="$config"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  status=0
  "$bin/tonvik_pro_client" || status=$?
  exit "$status"
fi

shot="$state/first-screen.png"
rm -f "$shot"
client_log="$state/logs/client.log"
xvfb-run -a -s "-screen 0 1440x900x24" bash -c '
  "$1" >"$2" 2>&1 &
  client=$!
  for _ in $(seq 1 150); do grep -q "window shown" "$2" && break; sleep 0.1; done
  sleep 2
  import -window root "$3"
  if [ "$4" = 1 ]; then wait "$client"; else kill "$client"; wait "$client" 2>/dev/null || true; fi
' _ "$bin/tonvik_pro_client" "$client_log" "$shot" "$keep_running"
echo "run: no display here; the workstation ran under Xvfb"
echo "run: screenshot of the first screen: $shot"
