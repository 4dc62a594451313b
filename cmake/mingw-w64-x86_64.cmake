# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64-posix), e.g. for Orvanel.mexw64:
#
#   cmake -S matlab/windows -B build-mexw64 --toolchain "$PWD/cmake/mingw-w64-x86_64.cmake"
#
# The -posix compilers, not the -win32 ones: GCC's win32 thread model has
# no std::thread, and the fast engine sweeps on several threads. Their
# threads come from winpthreads, which the Windows builds link statically.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVANEL_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${ORVANEL_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ORVANEL_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ORVANEL_MINGW_TRIPLET}-windres)
find_program(CMAKE_DLLTOOL NAMES ${ORVANEL_MINGW_TRIPLET}-dlltool)
find_program(CMAKE_OBJDUMP NAMES ${ORVANEL_MINGW_TRIPLET}-objdump)

# Libraries and headers come only from the cross environment; programs
# (generators, dlltool) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
