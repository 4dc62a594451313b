#!/usr/bin/env bash
# Removes the highlights from the bundled sample, compares the input and
# the result with the known diffuse image, and draws them side by side.
# Builds what it needs first (into ./build, or $ORVANEL_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVANEL_BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  # The tool alone: the test suite needs what 'setup-debian.sh --tests'
  # installs (tools/run-tests.sh turns it on again in the same tree).
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVANEL_BUILD_TESTS=OFF
fi
cmake --build "$build" --target orvanel orvanel_psnr orvanel_compose -j "$(nproc 2>/dev/null || echo 2)"

result="$build/sample_result.png"
"$build/src/cli/orvanel" examples/sample.png "$result"
echo
echo "Result: $result"
echo "Input  against the ground truth:"
"$build/examples/orvanel-psnr" --highlights examples/sample.png examples/sample_diffuse.png examples/sample.png | sed 's/^/  /'
echo "Result against the ground truth:"
"$build/examples/orvanel-psnr" --highlights examples/sample.png examples/sample_diffuse.png "$result" | sed 's/^/  /'
echo "The highlight pixels come much closer to the truth; the whole image scores a"
echo "little lower than the input, because beside some object edges whole tiles of"
echo "the matte wall come out more saturated and darker (docs/method.md, the sample)."
"$build/examples/orvanel-compose" examples/side_by_side.png \
  INPUT examples/sample.png RESULT "$result" "GROUND TRUTH" examples/sample_diffuse.png
echo "Side by side (input | result | ground truth): examples/side_by_side.png"
