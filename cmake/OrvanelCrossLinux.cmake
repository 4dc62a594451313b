# What the Linux cross toolchains share (cmake/linux-*.cmake set
# ORVANEL_CROSS_TRIPLET and the processor, then include this): Debian's
# cross compiler for the triplet, the target's image libraries from
# ORVANEL_CROSS_LIBS (or else Debian multiarch, /usr/lib/<multiarch>) and
# programs run under qemu-user with the cross C library (/usr/<triplet>).
set(CMAKE_SYSTEM_NAME Linux)
find_program(CMAKE_C_COMPILER NAMES ${ORVANEL_CROSS_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ORVANEL_CROSS_TRIPLET}-g++ REQUIRED)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVANEL_CROSS_TRIPLET})
find_program(ORVANEL_CROSS_QEMU NAMES ${ORVANEL_CROSS_QEMU_NAME})
# The target's PNG, JPEG, TIFF and zlib libraries, and all they link,
# unpacked from Debian's packages into include/ and lib/ of one folder
# (tools/setup-debian.sh): nothing of them in dpkg's database, so no
# version of theirs has to match the build machine's.
set(ORVANEL_CROSS_LIBS "/opt/orvanel-cross/${ORVANEL_CROSS_TRIPLET}" CACHE PATH
    "The ${ORVANEL_CROSS_TRIPLET} image libraries, unpacked (include/, lib/)")
# The C library and the C++ runtime must be the cross toolchain's, the
# ones the programs were linked against and whose loader -L gives: the
# host's ld.so.cache also lists the multiarch libc6:<arch>, a different
# build of glibc, whose libc beside the cross loader hangs the first
# thread a program starts. The unpacked libraries come after them.
set(ORVANEL_CROSS_LIBRARY_PATH /usr/${ORVANEL_CROSS_TRIPLET}/lib)
# Only the target's folders: never a library of the build machine's own
# processor. Those listed first are searched first.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANEL_CROSS_TRIPLET})
if(EXISTS "${ORVANEL_CROSS_LIBS}/lib")
  list(PREPEND CMAKE_FIND_ROOT_PATH "${ORVANEL_CROSS_LIBS}")
  string(APPEND ORVANEL_CROSS_LIBRARY_PATH ":${ORVANEL_CROSS_LIBS}/lib")
  # libtiff's own libraries (zstd, lzma, webp...) are found at link time
  # beside it.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${ORVANEL_CROSS_LIBS}/lib")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${ORVANEL_CROSS_LIBS}/lib")
endif()
set(ORVANEL_CROSS_RUN -L /usr/${ORVANEL_CROSS_TRIPLET} -E LD_LIBRARY_PATH=${ORVANEL_CROSS_LIBRARY_PATH})
if(ORVANEL_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANEL_CROSS_QEMU} ${ORVANEL_CROSS_RUN})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
