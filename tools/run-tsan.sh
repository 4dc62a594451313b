#!/usr/bin/env bash
# The threads checked: a ThreadSanitizer build (gcc) in ./build-tsan, and a
# selection of what runs on several threads at once, run there:
#
#   - the fast engine against the literal one on 1 to 8 threads (tests/unit);
#   - the tool's batch with -j, its stop signals and its progress bar's
#     clock thread (tests/cli: the sanitized tool is what they run);
#   - the Python binding's threads: its modules built with the sanitizer
#     and gcc's libtsan preloaded into the system's python3 (which is not
#     built with it), running the GIL and process_file tests, where several
#     Python threads call removals and file flows at once with the GIL
#     released.
#
# Any report fails: halt_on_error ends the process that made it with
# exitcode 66, which fails its test. A selection, so that CI spends a few
# minutes here: the engine's exhaustive tests are the normal build's.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANEL_TSAN=ON \
  -DORVANEL_MKOCTFILE=OFF -DORVANEL_WINDOWS_CHECK=OFF -DORVANEL_CROSS_CHECK=OFF
cmake --build build-tsan -j "$jobs" --target orvanel_unit_tests orvanel_cli_tests orvanel \
  orvanel_python orvanel_python_files

# The engine on several threads.
(mkdir -p build-tsan/tests/run && cd build-tsan/tests/run &&
  ../orvanel_unit_tests --gtest_brief=1 \
    --gtest_filter='FastEngine.PhotoLikeImagesOnSeveralThreads:FastEngine.NoisyMediumImages:FastEngine.BothEnginesStopAtTheSameCheckWhenTheSinkCancels:FastEngine.IsTheDefaultEngineAndTakesEveryThreadCount:CrossMachine.*')

# The tool's batch, its signals and its bar.
(cd build-tsan/tests/cli/run &&
  ../orvanel_cli_tests --gtest_brief=1 \
    --gtest_filter='Tool.JobsGiveTheOutputsOfOneAtATime:Tool.ASignalStopsEveryJob:Tool.ASignalDuringTheRemovalStopsItAndLeavesNothing:Tool.TheBarFitsANarrowTerminalAndItsClockTicks:Tool.NoClobberNameTemplatesAndTheBatchSummary')

# The binding's threads, with the runtime preloaded into the interpreter.
if [ -d build-tsan/python/orvanel ]; then
  tsan=$(gcc -print-file-name=libtsan.so)
  python=$(sed -n 's/^ORVANEL_PYTHON_EXECUTABLE:INTERNAL=//p' build-tsan/CMakeCache.txt)
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  env LD_PRELOAD="$tsan" PYTHONPATH="$PWD/build-tsan/python" PYTHONDONTWRITEBYTECODE=1 \
    ORVANEL_TOOL="$PWD/build-tsan/src/cli/orvanel" ORVANEL_SOURCE_DIR="$PWD" \
    "${python:-python3}" -m pytest -q -p no:cacheprovider --basetemp="$scratch/t" --rootdir tests/python \
      tests/python/test_gil.py tests/python/test_process_file.py
else
  echo "run-tsan: the Python module is not built here (pybind11 missing): its threads are not checked"
fi
