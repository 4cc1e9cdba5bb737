#!/usr/bin/env bash
# Draws the installer's window icons and wizard banners with ImageMagick. The images are kept in
# the repository; run this again only to change the artwork.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
command -v convert >/dev/null || { echo "draw-images: ImageMagick's convert is missing (scripts/deps.sh)"; exit 1; }

# The launch icon: a teal disc with a white chevron, drawn large and scaled down per size.
master="$(mktemp --suffix=.png)"
trap 'rm -f "$master"' EXIT
convert -size 512x512 xc:none \
    -fill '#0f6e7a' -draw 'roundrectangle 16,16 496,496 96,96' \
    -fill '#18a0ae' -draw 'circle 256,256 256,72' \
    -fill white -draw 'polygon 150,170 390,256 150,342 200,256' \
    -strip "$master"
for n in 16 22 24 32 48 64 128 192 256; do
    mkdir -p "$here/icons/${n}x${n}"
    echo "draw-images: icons/${n}x${n}/velmora-tavel.png"
    convert "$master" -resize "${n}x${n}" -strip "PNG32:$here/icons/${n}x${n}/velmora-tavel.png"
done

# The two wizard banners, 160 by 232: a vertical gradient with the icon's chevron.
banner() {
    local out="$1" top="$2" bottom="$3"
    echo "draw-images: $(basename "$out")"
    convert -size 160x232 "gradient:${top}-${bottom}" \
        -fill 'rgba(255,255,255,0.85)' -draw 'polygon 40,70 120,100 40,130 58,100' \
        -fill 'rgba(255,255,255,0.35)' -draw 'rectangle 20,180 140,184' \
        -strip "PNG24:$out"
}
banner "$here/banner-tavel.png" '#18a0ae' '#0b3f47'
banner "$here/banner-velmora.png" '#5a4a9e' '#1d1740'
