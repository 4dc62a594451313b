#!/usr/bin/env bash
# Remakes the pictures of README.md and docs/ from the real photos in
# bench/photos: each photo goes through the tool once, into a PFM that
# holds the result exactly as computed (--float-range 255), and
# orvanel-compose crops, shrinks or enlarges the input, the result and the
# map of changed pixels side by side. Builds what it needs first (into
# ./build, or $ORVANEL_BUILD_DIR). The all-dark example needs /usr/bin/python3
# with NumPy and PIL (python3-numpy, python3-pil).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ORVANEL_BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target orvanel orvanel_compose -j "$(nproc 2>/dev/null || echo 2)"
tool="$build/src/cli/orvanel"
compose="$build/examples/orvanel-compose"
out=docs/images
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

photos=bench/photos
for photo in rocket.jpg retina.jpg hubble_deep_field.jpg ihc.png; do
  stem=${photo%.*}
  "$tool" -q --float-range 255 "$photos/$photo" "$work/$stem.pfm"
  "$compose" --changed "$work/$stem-changed.png" "$photos/$photo" "$work/$stem.pfm"
done

# The front door: a glossy surface before and after, a quarter of the size.
"$compose" --shrink 4 "$out/retina.png" \
  INPUT "$photos/retina.jpg" RESULT "$work/retina.pfm"

# White and near-white surfaces come out darker: the white rocket, and the
# pale background of the microscopy slide.
"$compose" --crop 250,170,180,240 "$out/white-rocket.png" \
  INPUT "$photos/rocket.jpg" RESULT "$work/rocket.pfm"
"$compose" --crop 200,150,200,200 "$out/white-slide.png" \
  INPUT "$photos/ihc.png" RESULT "$work/ihc.pfm" CHANGED "$work/ihc-changed.png"

# Grey pixels (r = g = b) never change: the white islands of the slide's
# background stay while everything round them darkens.
"$compose" --crop 140,280,60,45 --zoom 4 "$out/grey-slide.png" \
  INPUT "$photos/ihc.png" RESULT "$work/ihc.pfm" CHANGED "$work/ihc-changed.png"

# The border: the top left and the bottom right 12 x 12 pixels of the slide,
# each pixel enlarged 12 times.
"$compose" --crop 0,0,12,12 --zoom 12 "$out/border-top-left.png" \
  INPUT "$photos/ihc.png" RESULT "$work/ihc.pfm" CHANGED "$work/ihc-changed.png"
"$compose" --crop 500,500,12,12 --zoom 12 "$out/border-bottom-right.png" \
  INPUT "$photos/ihc.png" RESULT "$work/ihc.pfm" CHANGED "$work/ihc-changed.png"

# Dark pixels: the black surround of the retina stays, and in the deep
# field dark pixels beside lit ones are changed as neighbours.
"$compose" --shrink 6 "$out/dark-retina.png" \
  INPUT "$photos/retina.jpg" CHANGED "$work/retina-changed.png"
"$compose" --crop 500,400,60,45 --zoom 4 "$out/dark-deep-field.png" \
  INPUT "$photos/hubble_deep_field.jpg" RESULT "$work/hubble_deep_field.pfm" \
  CHANGED "$work/hubble_deep_field-changed.png"

# A crop of the rocket on a 0-1 scale, as im2double or img_as_float give
# it: every pixel is dark, the result is the input, and the tool warns.
/usr/bin/python3 - "$photos/rocket.jpg" "$work/unit.pfm" <<'PY'
import sys
import numpy as np
from PIL import Image
rgb = np.asarray(Image.open(sys.argv[1]).convert("RGB"), dtype=np.float32)[170:290, 250:430] / 255
h, w, _ = rgb.shape
with open(sys.argv[2], "wb") as f:
    f.write(b"PF\n%d %d\n-1.0\n" % (w, h))
    f.write(np.ascontiguousarray(rgb[::-1], dtype="<f4").tobytes())
PY
"$tool" -q --float-range 255 "$work/unit.pfm" "$work/unit-result.pfm" 2> "$work/unit-warning.txt"
sed 's/^/  /' "$work/unit-warning.txt"
"$compose" --changed "$work/unit-changed.png" "$work/unit.pfm" "$work/unit-result.pfm"
"$compose" "$out/all-dark.png" \
  "0-1 INPUT" "$work/unit.pfm" RESULT "$work/unit-result.pfm" CHANGED "$work/unit-changed.png"

ls -l "$out"/*.png
