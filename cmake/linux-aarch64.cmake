# Cross-compiling for Linux on ARM64 (little-endian), with Debian's g++-aarch64-linux-gnu
# (see cmake/OrvanelCrossLinux.cmake; tests/cross runs the result under
# qemu-aarch64):
#
#   cmake -S tests/cross/suite -B build-aarch64 --toolchain "$PWD/cmake/linux-aarch64.cmake"
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ORVANEL_CROSS_TRIPLET aarch64-linux-gnu)
set(ORVANEL_CROSS_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/OrvanelCrossLinux.cmake)
