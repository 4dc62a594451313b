#!/usr/bin/env bash
# Installs everything Orvanel's build and tests need on Debian (12 or later).
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  googletest libgtest-dev
  libmpfr-dev libgmp-dev
  libpng-dev libjpeg-dev libtiff-dev zlib1g-dev
  octave octave-dev
  pybind11-dev python3-dev python3-numpy python3-pytest python3-setuptools python3-wheel python3-pip python3-venv python3-pil python3-dask python3-distributed
  clang-14 libclang-rt-14-dev llvm-14
  tmux
  groff-base
)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q "${packages[@]}"
# Orvanel.mexw64: the mingw-w64 cross compiler (posix threads, for
# std::thread) and wine64 for its headless check; their recommends (fonts,
# multimedia, 32-bit wine) are not needed.
$sudo apt-get install -y -q --no-install-recommends g++-mingw-w64-x86-64-posix wine64
# The same bits on other processors (tests/cross): Debian's cross compilers
# and qemu-user for ARM64, big-endian s390x and 32-bit x86, and the PNG,
# JPEG and TIFF libraries of those processors from Debian multiarch for the
# cross-built image library. A multiarch set the mirrors cannot match to
# the installed versions (a security update not yet built for that
# processor) is left out: its image-library suite is then reported as
# skipped, the core's still runs.
$sudo apt-get install -y -q --no-install-recommends \
  g++-aarch64-linux-gnu g++-s390x-linux-gnu g++-i686-linux-gnu qemu-user
for arch in arm64 s390x i386; do
  $sudo dpkg --add-architecture "$arch"
done
$sudo apt-get update -q
for arch in arm64 s390x i386; do
  $sudo apt-get install -y -q --no-install-recommends \
    "libpng-dev:$arch" "libjpeg-dev:$arch" "libtiff-dev:$arch" "zlib1g-dev:$arch" ||
    echo "setup-debian.sh: the $arch image libraries cannot be installed here; tests/cross skips their suite"
done
