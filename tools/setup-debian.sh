#!/usr/bin/env bash
# Installs everything Orvanel's build and tests need on Debian (12 or later).
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  googletest libgtest-dev
  libmpfr-dev libgmp-dev
  libpng-dev libjpeg-dev libtiff-dev zlib1g-dev
  octave octave-dev
  pybind11-dev python3-dev python3-numpy python3-pytest python3-setuptools python3-wheel python3-pip python3-venv
)
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q "${packages[@]}"
