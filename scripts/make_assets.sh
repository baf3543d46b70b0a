#!/usr/bin/env bash
# Draws the workstation's brand images from scratch (ImageMagick from Debian),
# so every asset in assets/ can be made again from this repository.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/assets/images"
mkdir -p "$out"

# The word mark: "ton" in white and "VIK" in teal on a transparent ground,
# with a small waveform glyph before it, cropped to its ink.
convert -size 720x160 xc:none \
  -fill '#1DE9B6' -draw 'roundrectangle 8,40 20,120 6,6' \
  -draw 'roundrectangle 30,20 42,140 6,6' \
  -draw 'roundrectangle 52,55 64,105 6,6' \
  -draw 'roundrectangle 74,30 86,130 6,6' \
  -font DejaVu-Sans-Bold -pointsize 110 \
  -fill white -annotate +104+118 'ton' \
  -fill '#1DE9B6' -annotate +300+118 'VIK' \
  -trim +repage -define png:exclude-chunks=date,time "$out/tonVIK_logo_transparent_crop.png"
echo "made $out/tonVIK_logo_transparent_crop.png"

# The launch animation: two seconds that loop, the word mark over a pulsing
# waveform on black, encoded small (H.264, no sound). Needs ffmpeg;
# it is installed here on demand, as only this script uses it.
if ! command -v ffmpeg >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq ffmpeg >/dev/null
fi
frames="$(mktemp -d)"
trap 'rm -rf "$frames"' EXIT
fps=25
count=50
for i in $(seq 0 $((count - 1))); do
  # Phase of the loop, 0..1, and the bars' heights from it.
  draw=""
  for b in $(seq 0 23); do
    h=$(awk -v i="$i" -v b="$b" -v n="$count" 'BEGIN {
      pi = 3.14159265; t = i / n;
      v = 0.35 + 0.3 * sin(2 * pi * (t + b / 12)) + 0.2 * sin(2 * pi * (2 * t + b / 5));
      printf "%d", 10 + 70 * (v < 0.05 ? 0.05 : v) }')
    x=$((80 + b * 20))
    draw="$draw roundrectangle $x,$((250 - h)) $((x + 10)),$((250 + h)) 5,5"
  done
  convert -size 640x360 xc:black \
    -fill 'rgba(29,233,182,0.35)' -draw "$draw" \
    \( "$out/tonVIK_logo_transparent_crop.png" -resize 360x \) \
    -gravity center -geometry +0-40 -composite \
    "$frames/$(printf '%03d' "$i").png"
done
ffmpeg -loglevel error -y -framerate "$fps" -i "$frames/%03d.png" -c:v libx264 -pix_fmt yuv420p -crf 30 \
  -preset veryslow -movflags +faststart "$root/assets/launch_anim.mp4"
echo "made $root/assets/launch_anim.mp4"
