#!/usr/bin/env bash
# Installs everything Orvanel's build and tests need on Debian (12 or later).
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  googletest libgtest-dev
  libmpfr-dev libgmp-dev
  libpng-dev libjpeg-dev libtiff-dev zlib1g-dev
  octave octave-dev
  pybind11-dev python3-dev python3-numpy python3-pytest python3-setuptools python3-wheel python3-pip python3-venv python3-pil
  clang-14 libclang-rt-14-dev llvm-14
  tmux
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
