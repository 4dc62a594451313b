# Cross-compiling for Linux on 32-bit x86, with Debian's g++-i686-linux-gnu
# (see cmake/OrvanelCrossLinux.cmake; tests/cross runs the result under
# qemu-i386):
#
#   cmake -S tests/cross/suite -B build-i686 --toolchain "$PWD/cmake/linux-i686.cmake"
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ORVANEL_CROSS_TRIPLET i686-linux-gnu)
set(ORVANEL_CROSS_QEMU_NAME qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/OrvanelCrossLinux.cmake)
