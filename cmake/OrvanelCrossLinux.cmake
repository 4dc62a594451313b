# What the Linux cross toolchains share (cmake/linux-*.cmake set
# ORVANEL_CROSS_TRIPLET and the processor, then include this): Debian's
# cross compiler for the triplet, libraries from Debian multiarch
# (/usr/lib/<triplet>, e.g. libpng-dev:arm64) and programs run under
# qemu-user with the cross C library (/usr/<triplet>).
set(CMAKE_SYSTEM_NAME Linux)
find_program(CMAKE_C_COMPILER NAMES ${ORVANEL_CROSS_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ORVANEL_CROSS_TRIPLET}-g++ REQUIRED)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVANEL_CROSS_TRIPLET})
find_program(ORVANEL_CROSS_QEMU NAMES ${ORVANEL_CROSS_QEMU_NAME})
# The C library and the C++ runtime must be the cross toolchain's, the
# ones the programs were linked against and whose loader -L gives: the
# host's ld.so.cache also lists the multiarch libc6:<arch>, a different
# build of glibc, whose libc beside the cross loader hangs the first
# thread a program starts.
set(ORVANEL_CROSS_RUN -L /usr/${ORVANEL_CROSS_TRIPLET} -E LD_LIBRARY_PATH=/usr/${ORVANEL_CROSS_TRIPLET}/lib)
if(ORVANEL_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANEL_CROSS_QEMU} ${ORVANEL_CROSS_RUN})
endif()
# Only the multiarch folders of the target: never a library of the build
# machine's own processor.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANEL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
