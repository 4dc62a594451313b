#!/usr/bin/env bash
# Builds the browser front end with emscripten (Debian's emscripten package,
# which tools/setup-debian.sh --web installs) into OUTDIR (default build-web/):
#
#   orvanel.mjs          the ES module: createOrvanel(), one thread, SIMD128,
#                        the WebAssembly inside the file (works from file://
#                        and under plain node)
#   orvanel-scalar.mjs   the same without SIMD128, for engines without it
#   orvanel-threads.js   the threaded build (with .wasm and .worker.js beside
#   ...                  it), used by the page when it is cross-origin isolated
#   index.html           the page; it carries the one-thread module inline
#
#   bash web/build.sh [OUTDIR]
#
# ORVANEL_WEB_JOBS sets how many compilers run at once (default 4).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=${1:-$root/build-web}
jobs=${ORVANEL_WEB_JOBS:-4}
core=$root/src/photogrammetry/specular

for tool in emcc python3; do
  if ! command -v "$tool" > /dev/null; then
    echo "web/build.sh: $tool not found; install emscripten (tools/setup-debian.sh --web does)" >&2
    exit 1
  fi
done
# Debian's emcc finds its JavaScript helpers (acorn, ...) through the
# system's node modules; a node from elsewhere does not look there.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}

# The core's sources as CMake compiles them (its orvanel_core list, without
# comments), the tool's 8-bit rounding (image.cpp) and the glue. The MEX
# gateway is not part of it.
sources=()
while read -r name; do sources+=("$core/$name"); done < <(sed 's/#.*//' "$core/CMakeLists.txt" |
  sed -n '/add_library(orvanel_core/,/)/p' | grep -o '[A-Za-z0-9_]*\.cpp')
if [ "${#sources[@]}" -eq 0 ]; then
  echo "web/build.sh: cannot find the orvanel_core source list in $core/CMakeLists.txt" >&2
  exit 1
fi
sources+=("$root/src/imageio/image.cpp" "$here/orvanel_glue.cpp")

# The results are compared bit for bit with the native ones: no contraction
# into fused multiply-adds and no fast-math reassociation. The core catches
# exceptions (a thread that cannot be started, out of memory), hence
# -fexceptions.
cflags=(-O3 -std=c++17 -ffp-contract=off -fno-fast-math -fexceptions -I"$core" -I"$root/src/imageio")
# SIMD128 with the SSE2 intrinsics emscripten translates: the fast engine's
# SSE2 kernels compile as they are, as on x86-64.
simd=(-msimd128 -msse2)
lflags=(-O3 -fexceptions -sMODULARIZE=1 -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=4GB
  -sENVIRONMENT=web,worker,node
  # A library leaves the node process's error handling alone.
  -sNODEJS_CATCH_EXIT=0 -sNODEJS_CATCH_REJECTION=0
  "-sEXPORTED_FUNCTIONS=['_malloc','_free']"
  "-sEXPORTED_RUNTIME_METHODS=['cwrap','UTF8ToString','HEAPU8']")

mkdir -p "$out"
scratch=$(mktemp -d "$out/.build-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# compile VARIANT FLAGS...: every source into $scratch/VARIANT/, $jobs at once.
compile() {
  local variant=$1
  shift
  mkdir -p "$scratch/$variant"
  # The folder goes through the environment, never into the script's text.
  printf '%s\n' "${sources[@]}" | OBJECTS="$scratch/$variant" xargs -P "$jobs" -I{} sh -c \
    'emcc "$@" -c "$0" -o "$OBJECTS/$(basename "$0" .cpp).o"' {} "$@"
}
compile scalar "${cflags[@]}"
compile simd "${cflags[@]}" "${simd[@]}"
compile threads "${cflags[@]}" "${simd[@]}" -pthread

# The one-thread builds carry their WebAssembly as base64 in the JavaScript:
# a page on file:// cannot fetch a .wasm beside it.
emcc "${lflags[@]}" -sSINGLE_FILE=1 -sEXPORT_NAME=OrvanelWasm "$scratch"/scalar/*.o -o "$scratch/scalar.js"
emcc "${lflags[@]}" -sSINGLE_FILE=1 -sEXPORT_NAME=OrvanelWasm "$scratch"/simd/*.o -o "$scratch/simd.js"
# The threaded build: the engine's team of up to four threads comes from a
# pool started with the module, since a thread that is not there yet could
# only start once the calling thread returned to its event loop. With the
# pool used up, a further thread is refused at once (STRICT=2) and the
# engine goes on with those it has.
emcc "${lflags[@]}" -pthread -sPTHREAD_POOL_SIZE=3 -sPTHREAD_POOL_SIZE_STRICT=2 -sEXPORT_NAME=OrvanelThreadsWasm \
  "$scratch"/threads/*.o -o "$scratch/orvanel-threads.js"

python3 "$here/assemble.py" "$here" "$scratch" "$out"
echo "web/build.sh: wrote $out/orvanel.mjs, orvanel-scalar.mjs, orvanel-threads.{js,wasm,worker.js} and index.html"
