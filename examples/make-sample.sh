#!/usr/bin/env bash
# Remakes the bundled sample scene (examples/sample.png) and its diffuse
# ground truth (examples/sample_diffuse.png) with the project's generator.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVANEL_BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target orvanel_make_sample -j "$(nproc 2>/dev/null || echo 2)"
"$build/examples/orvanel-make-sample" examples/sample.png examples/sample_diffuse.png
echo "wrote examples/sample.png and examples/sample_diffuse.png"
