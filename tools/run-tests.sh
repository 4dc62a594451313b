#!/usr/bin/env bash
# Configures, builds and runs the whole test suite in ./build, then the
# C++ tests again under the sanitizers and the short fuzz runs in
# ./build-asan (tools/run-sanitizers.sh), and a selection of the threaded
# tests under ThreadSanitizer in ./build-tsan (tools/run-tsan.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVANEL_BUILD_TESTS=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
bash tools/run-sanitizers.sh
bash tools/run-tsan.sh
