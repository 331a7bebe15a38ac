#!/usr/bin/env bash
# Draws the four brand images into public/brand/ (PNG, 8-bit RGBA, transparent background).
# Run once after changing the artwork and commit the images; the build only copies them.
set -euo pipefail
cd "$(dirname "$0")/.."

convert_bin=/usr/bin/convert
[ -x "$convert_bin" ] || convert_bin=$(command -v convert)
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
out=public/brand
mkdir -p "$out"

# The mark: a ring with a tick inside and a dot on its orbit. Arguments: colour, centre x, centre y, scale.
mark() {
  local colour=$1 cx=$2 cy=$3 s=$4
  awk -v c="$colour" -v cx="$cx" -v cy="$cy" -v s="$s" 'BEGIN {
    printf "push graphic-context stroke \x27%s\x27 fill none stroke-linecap round ", c
    printf "stroke-width %.1f circle %.1f,%.1f %.1f,%.1f ", 58*s, cx, cy, cx + 195*s, cy
    printf "stroke-width %.1f stroke-linejoin round ", 52*s
    printf "polyline %.1f,%.1f %.1f,%.1f %.1f,%.1f pop graphic-context ", cx - 84*s, cy + 4*s, cx - 24*s, cy + 64*s, cx + 86*s, cy - 56*s
    printf "push graphic-context stroke none fill \x27%s\x27 ", c
    printf "circle %.1f,%.1f %.1f,%.1f pop graphic-context ", cx + 138*s, cy - 138*s, cx + 202*s, cy - 138*s
  }'
}

whole() {
  local colour=$1 file=$2
  "$convert_bin" -size 1600x900 xc:none \
    -draw "$(mark "$colour" 357 450 1)" \
    -fill "$colour" -stroke none -font "$font" -pointsize 300 -annotate +637+555 'orvel' \
    -strip -define png:exclude-chunks=date,time "PNG32:$out/$file"
}

icon() {
  local colour=$1 file=$2
  "$convert_bin" -size 1024x1024 xc:none \
    -draw "$(mark "$colour" 500 524 1.846)" \
    -strip -define png:exclude-chunks=date,time "PNG32:$out/$file"
}

whole '#3f4174' orvel-logo-whole-dark.png
whole '#ffffff' orvel-logo-whole.png
icon '#4c4b82' orvel-logo-icon.png
icon '#ffffff' orvel-logo-icon-dark.png
identify "$out"/*.png
