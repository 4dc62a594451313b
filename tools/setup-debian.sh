#!/usr/bin/env bash
# Installs what Orvanel needs on Debian (12 or later).
#
#   bash tools/setup-debian.sh           what building and running the tool
#                                        needs (the sample, your own photos)
#   bash tools/setup-debian.sh --web     that and emscripten, for the browser
#                                        module and page (web/build.sh)
#   bash tools/setup-debian.sh --tests   all of that and everything the test
#                                        suite needs: GoogleTest, Octave,
#                                        Python, the sanitizers' runtime, the
#                                        cross compilers, wine and qemu of the
#                                        other processors' checks, Chromium
set -euo pipefail
tests=0
web=0
for arg in "$@"; do
  case "$arg" in
    --tests) tests=1; web=1 ;;
    --web) web=1 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "setup-debian.sh: unknown option $arg (use --web, --tests or nothing)" >&2; exit 2 ;;
  esac
done
run_packages=(
  build-essential cmake pkg-config
  libpng-dev libjpeg-dev libtiff-dev zlib1g-dev libwebp-dev
)
test_packages=(
  googletest libgtest-dev
  libmpfr-dev libgmp-dev
  octave octave-dev
  pybind11-dev python3-dev python3-numpy python3-pytest python3-setuptools python3-wheel python3-pip python3-venv python3-pil python3-dask python3-distributed
  clang-14 libclang-rt-14-dev llvm-14
  tmux strace
  groff-base
)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
if [ "$tests" -eq 0 ]; then
  $sudo apt-get install -y -q "${run_packages[@]}"
  # emscripten brings node and clang's WebAssembly target.
  if [ "$web" -eq 1 ]; then $sudo apt-get install -y -q --no-install-recommends emscripten; fi
  exit 0
fi
$sudo apt-get install -y -q "${run_packages[@]}" "${test_packages[@]}"
# Orvanel.mexw64: the mingw-w64 cross compiler (posix threads, for
# std::thread) and wine64 for its headless check; their recommends (fonts,
# multimedia, 32-bit wine) are not needed.
$sudo apt-get install -y -q --no-install-recommends g++-mingw-w64-x86-64-posix wine64
# The same bits on other processors (tests/cross): Debian's cross compilers
# and qemu-user for ARM64, big-endian s390x and 32-bit x86.
$sudo apt-get install -y -q --no-install-recommends \
  g++-aarch64-linux-gnu g++-s390x-linux-gnu g++-i686-linux-gnu qemu-user
# The PNG, JPEG and TIFF libraries of those processors (and what they
# link) for the cross-built image library: their packages are downloaded
# and unpacked into a folder per target, /opt/orvanel-cross/<triplet>/
# (include/ and lib/, which cmake/OrvanelCrossLinux.cmake and tests/cross
# use), never installed through dpkg. A multiarch install needs the very
# version of every shared package that the machine has, and a security
# update built for amd64 before the other processors (zlib1g, once) then
# makes it impossible; unpacked, any version of the target's own
# packages does. The C and C++ runtimes are the cross toolchain's. A
# target whose packages cannot be had is left out: tests/cross reports its
# image-library suite as skipped, the core's still runs.
for arch in arm64 s390x i386; do
  $sudo dpkg --add-architecture "$arch"
done
$sudo apt-get update -q
cross_libraries() {
  local arch=$1 triplet=$2 dest=/opt/orvanel-cross/$2
  local only=(--no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances)
  local runtime packages scratch deb link
  # The libraries the -dev packages stand for, then everything those need
  # but the C and C++ runtimes.
  runtime=$(apt-cache depends "${only[@]}" "libpng-dev:$arch" "libjpeg62-turbo-dev:$arch" "libtiff-dev:$arch" \
    "zlib1g-dev:$arch" | sed -n 's/^ *|\{0,1\}Depends: \([^<][^ ]*\)$/\1/p' | grep -v -- '-dev:') || return 1
  packages=$(apt-cache depends --recurse "${only[@]}" $runtime | grep -v '^[ <]' |
    grep -v -E '^(libc6|libgcc-s1|libstdc\+\+6|gcc-[0-9]+-base):' | sort -u) || return 1
  scratch=$(mktemp -d)
  # apt-get download drops its privileges to _apt, which must be able to
  # write here.
  chmod 0777 "$scratch"
  (cd "$scratch" && $sudo apt-get download -q "libpng-dev:$arch" "libjpeg62-turbo-dev:$arch" "libtiff-dev:$arch" \
    "zlib1g-dev:$arch" $packages) || { rm -rf "$scratch"; return 1; }
  mkdir "$scratch/tree" "$scratch/root" "$scratch/root/include" "$scratch/root/lib"
  for deb in "$scratch"/*.deb; do dpkg-deb -x "$deb" "$scratch/tree"; done
  # One folder of headers (jconfig.h and the TIFF headers come from the
  # processor's subfolder) and one of libraries (/lib and /usr/lib alike).
  cp -a "$scratch/tree/usr/include/." "$scratch/root/include/"
  for dir in "$scratch"/tree/usr/include/*-linux-gnu*; do
    [ -d "$dir" ] && cp -a "$dir/." "$scratch/root/include/" && rm -rf "$scratch/root/include/${dir##*/}"
  done
  for dir in "$scratch"/tree/lib/*-linux-gnu* "$scratch"/tree/usr/lib/*-linux-gnu*; do
    [ -d "$dir" ] && cp -a "$dir/." "$scratch/root/lib/"
  done
  rm -rf "$scratch/root/lib/pkgconfig" "$scratch/root/lib/cmake"
  # A link such as libz.so -> /lib/<multiarch>/libz.so.1.2.13 names the
  # host's folder: it points at its neighbour instead.
  for link in $(find "$scratch/root" -type l -lname '/*'); do
    ln -sfn "$(basename "$(readlink "$link")")" "$link"
  done
  if [ -n "$(find -L "$scratch/root" -type l)" ] || [ ! -e "$scratch/root/lib/libtiff.so" ]; then
    rm -rf "$scratch"
    return 1
  fi
  $sudo rm -rf "$dest"
  $sudo mkdir -p "$(dirname "$dest")"
  $sudo mv "$scratch/root" "$dest"
  rm -rf "$scratch"
}
for target in arm64:aarch64-linux-gnu s390x:s390x-linux-gnu i386:i686-linux-gnu; do
  cross_libraries "${target%%:*}" "${target#*:}" ||
    echo "setup-debian.sh: the ${target%%:*} image libraries cannot be had here; tests/cross skips their suite"
done
# The browser front end (web/build.sh, tests/web): emscripten (which brings
# node and clang's WebAssembly target), and Chromium for the page's headless
# tests. Chromium's recommends would upgrade systemd and udev; headless, it
# needs none of them.
$sudo apt-get install -y -q --no-install-recommends emscripten chromium
