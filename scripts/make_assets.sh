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
  -trim +repage "$out/tonVIK_logo_transparent_crop.png"
echo "made $out/tonVIK_logo_transparent_crop.png"
