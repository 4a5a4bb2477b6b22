#!/usr/bin/env bash
# Makes the picture set of bench_qr_photos in qr_photos/: QR codes (written by
# `bench_qr_photos --codes`) put into photo-like pictures the way they arrive in chat —
# rotated, blurred, seen at an angle, inverted, small inside a big noisy picture, in a high
# resolution photo, with uneven light, heavily compressed — and photo-like pictures without
# a code. Needs ImageMagick. Deterministic for the same ImageMagick (fixed seeds).
#   make_qr_photos.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: make_qr_photos.sh BUILD_DIR}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
out="$here/qr_photos"
rm -rf "$out"
mkdir -p "$out"
"$build/bench_qr_photos" --codes "$work/codes"

# A photo-like background: a plasma fractal, softened, with a little sensor noise.
bg() { # seed width height file
  convert -seed "$1" -size "$2x$3" plasma:fractal -blur 0x3 -attenuate 0.25 +noise Gaussian "$4"
}
# The code with its quiet zone, resized to a percentage.
code() { # index module percent file
  convert "$work/codes/qr$1_$2.png" -bordercolor white -border 16 -resize "$3%" "$4"
}
jpg() { convert "$1" -quality "${2:-82}" "$3"; }

n=0
for i in 0 1 2 3 4 5; do
  for m in 4 8; do
    n=$((n + 1))
    s=$((n * 7))
    p=$([ "$m" = 4 ] && echo 100 || echo 55)
    code "$i" "$m" "$p" "$work/c.png"
    # rotated
    bg $s 800 600 "$work/b.png"
    a=$(( (n * 13) % 50 + 8 ))
    convert "$work/b.png" \( "$work/c.png" -background none -rotate "$a" \) -gravity center -composite "$work/o.png"
    jpg "$work/o.png" 72 "$out/code_rotated_$n.jpg"
    # blurred (out of focus)
    convert "$work/b.png" \( "$work/c.png" -rotate 4 \) -gravity center -composite -blur 0x$(( (n % 3) + 1 )).5 "$work/o.png"
    jpg "$work/o.png" 72 "$out/code_blurred_$n.jpg"
    # seen at an angle (perspective)
    w=$(identify -format %w "$work/c.png"); h=$(identify -format %h "$work/c.png")
    d=$(( w * (10 + n % 4 * 5) / 100 ))
    convert "$work/c.png" -alpha set -virtual-pixel transparent \
      -distort Perspective "0,0 $d,$((d / 2))  $w,0 $((w - d / 3)),0  0,$h 0,$h  $w,$h $((w - d)),$((h - d / 2))" \
      "$work/p.png"
    convert "$work/b.png" "$work/p.png" -gravity center -composite "$work/o.png"
    jpg "$work/o.png" 72 "$out/code_angled_$n.jpg"
    # inverted (light modules on dark)
    convert "$work/b.png" \( "$work/c.png" -negate -rotate $((n % 5 * 3)) -background none \) -gravity center -composite "$work/o.png"
    jpg "$work/o.png" 72 "$out/code_inverted_$n.jpg"
    # uneven light and low contrast
    convert "$work/c.png" -level 0%,100%,1 +level 25%,75% "$work/l.png"
    convert "$work/b.png" "$work/l.png" -gravity center -composite \
      \( -size 800x600 gradient:gray90-gray30 -rotate 30 -resize 800x600! \) -compose multiply -composite "$work/o.png"
    jpg "$work/o.png" 70 "$out/code_dim_$n.jpg"
  done
done
# small codes inside big noisy pictures, and high resolution photos
for k in 1 2 3 4; do
  bg $((100 + k)) 2000 1500 "$work/big.png"
  code $((k % 6)) 4 $((35 + k * 5)) "$work/c.png"
  convert "$work/big.png" \( "$work/c.png" -background none -rotate $((k * 9)) \) -gravity southeast -geometry +$((k * 150))+$((k * 90)) -composite "$work/o.png"
  jpg "$work/o.png" 55 "$out/code_small_in_big_$k.jpg"
done
for k in 1 2; do
  bg $((200 + k)) 3200 2400 "$work/big.png"
  code $((k + 1)) 8 $((150 + k * 40)) "$work/c.png"
  convert "$work/big.png" \( "$work/c.png" -background none -rotate $((k * 11)) \) -gravity center -composite -blur 0x1.2 "$work/o.png"
  jpg "$work/o.png" 50 "$out/code_high_res_$k.jpg"
done
# tiny pictures (a thumbnail of a code) and heavy compression
for k in 1 2 3; do
  convert "$work/codes/qr$((k - 1))_4.png" -bordercolor white -border 8 -resize $((90 + k * 15))x "$out/code_tiny_$k.png"
  bg $((300 + k)) 640 480 "$work/b.png"
  code $((k + 2)) 4 80 "$work/c.png"
  convert "$work/b.png" "$work/c.png" -gravity center -composite -quality 22 "$out/code_low_quality_$k.jpg"
done
# pictures without a code
for k in $(seq 1 14); do
  if [ $((k % 3)) = 0 ]; then
    bg $((400 + k)) 2000 1500 "$work/b.png"
    jpg "$work/b.png" 50 "$out/none_photo_big_$k.jpg"
  else
    bg $((400 + k)) 800 600 "$work/b.png"
    # some shapes and text, as on a photographed page or a poster
    convert "$work/b.png" -fill 'rgba(0,0,0,0.7)' -draw "rectangle $((k * 20)),60 $((k * 20 + 120)),180" \
      -fill white -draw "rectangle $((k * 20 + 20)),80 $((k * 20 + 100)),160" -fill black \
      -draw "circle 400,400 460,430" "$work/o.png"
    jpg "$work/o.png" 72 "$out/none_photo_$k.jpg"
  fi
done
du -sh "$out"
ls "$out" | wc -l
