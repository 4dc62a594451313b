# Checked builds, each in a build folder of its own (tools/run-sanitizers.sh
# makes build-asan with both):
#
#   ORVANEL_SANITIZE  everything compiled and linked with AddressSanitizer
#                     and UndefinedBehaviorSanitizer; the first report ends
#                     the process with a failure, so any report fails a test
#   ORVANEL_FUZZ      also the libFuzzer targets of tests/fuzz (clang only),
#                     with coverage-instrumented copies of the libraries
#                     they call (the tests keep the plain sanitized ones)
#   ORVANEL_TSAN      everything compiled and linked with ThreadSanitizer
#                     (tools/run-tsan.sh makes build-tsan with it); not
#                     with the two above, which it cannot share a process
#                     with
#
# The floating-point flags stay as they are: the checked build must compute
# the same bits as the normal one (the recorded digests prove it).
option(ORVANEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ORVANEL_FUZZ "Build the libFuzzer targets (needs clang; implies ORVANEL_SANITIZE)" OFF)

if(ORVANEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ORVANEL_FUZZ needs clang (libFuzzer); configure with CXX=clang++-14")
  endif()
  set(ORVANEL_SANITIZE ON CACHE BOOL "" FORCE)
endif()

if(ORVANEL_SANITIZE)
  if(MSVC)
    message(FATAL_ERROR "ORVANEL_SANITIZE is for GCC and clang")
  endif()
  set(ORVANEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${ORVANEL_SANITIZER_FLAGS})
  add_link_options(${ORVANEL_SANITIZER_FLAGS})
endif()

option(ORVANEL_TSAN "Build with ThreadSanitizer" OFF)
if(ORVANEL_TSAN)
  if(ORVANEL_SANITIZE)
    message(FATAL_ERROR "ORVANEL_TSAN cannot be combined with ORVANEL_SANITIZE or ORVANEL_FUZZ")
  endif()
  set(ORVANEL_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${ORVANEL_TSAN_FLAGS})
  add_link_options(${ORVANEL_TSAN_FLAGS})
endif()
