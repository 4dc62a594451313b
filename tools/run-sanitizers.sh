#!/usr/bin/env bash
# The checked build: everything compiled with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang-14) into ./build-asan, every C++ test run
# there (unit, command-line tool, gateway on its fake host), then each
# libFuzzer target replays its seed corpus and fuzzes for a short while.
# The first sanitizer report ends the process that made it, so any report
# fails its test.
#
# The Octave tests are left to the normal build (tools/run-tests.sh): the
# MEX is loaded by an Octave that is not built with the sanitizers. So are
# the Python module, which an interpreter without the sanitizers' runtime
# cannot load, and the Windows module, which mingw-w64 builds on its own
# (no sanitizers) whatever this build's compiler, and the browser module,
# which emcc builds.
#
#   ORVANEL_FUZZ_SECONDS=N  seconds each fuzz.* test fuzzes (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
seconds=${ORVANEL_FUZZ_SECONDS:-15}

# Leaks count as failures too; reports carry source lines.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
if [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DORVANEL_FUZZ=ON -DORVANEL_FUZZ_SECONDS="$seconds" -DORVANEL_MKOCTFILE=OFF \
  -DORVANEL_BUILD_PYTHON=OFF -DORVANEL_WINDOWS_CHECK=OFF -DORVANEL_CROSS_CHECK=OFF -DORVANEL_WEB_CHECK=OFF
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
