# Cross-compiling for Linux on IBM Z (big-endian), with Debian's g++-s390x-linux-gnu
# (see cmake/OrvanelCrossLinux.cmake; tests/cross runs the result under
# qemu-s390x):
#
#   cmake -S tests/cross/suite -B build-s390x --toolchain "$PWD/cmake/linux-s390x.cmake"
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ORVANEL_CROSS_TRIPLET s390x-linux-gnu)
set(ORVANEL_CROSS_QEMU_NAME qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/OrvanelCrossLinux.cmake)
