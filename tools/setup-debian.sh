#!/usr/bin/env bash
# Installs everything Orvanel's build and tests need on Debian (12 or later).
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  googletest libgtest-dev
  libmpfr-dev libgmp-dev
  libpng-dev libjpeg-dev libtiff-dev zlib1g-dev
  octave octave-dev
  clang-14 libclang-rt-14-dev llvm-14
)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q "${packages[@]}"
