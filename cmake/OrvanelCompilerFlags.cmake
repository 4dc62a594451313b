# Results are compared bit for bit across engines, compilers and machines:
# every single-precision step must stay one rounded operation. No FMA
# contraction, no fast-math, no x87 excess precision. Shared by the whole
# tree and the cross-built suites (tests/cross/suite).
if(MSVC)
  set(ORVANEL_FP_FLAGS /fp:precise)
  set(ORVANEL_WARNING_FLAGS /W4)
else()
  set(ORVANEL_FP_FLAGS -ffp-contract=off -fno-fast-math)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
    list(APPEND ORVANEL_FP_FLAGS -msse2 -mfpmath=sse)
  endif()
  set(ORVANEL_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
  # The x87 unit keeps float intermediates in 80 bits, so a result would
  # depend on when the compiler spills a register. Ask the compiler, with
  # the flags above, whether float arithmetic is evaluated in float
  # (__FLT_EVAL_METHOD__ 0); a 32-bit x86 compiler without SSE2 arithmetic
  # (or one that ignores -mfpmath=sse) is refused here, not left to give
  # other bits.
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "${ORVANEL_FP_FLAGS}")
  string(REPLACE ";" " " CMAKE_REQUIRED_FLAGS "${CMAKE_REQUIRED_FLAGS}")
  check_cxx_source_compiles("
#if !defined(__FLT_EVAL_METHOD__) || __FLT_EVAL_METHOD__ != 0
#error float arithmetic is not evaluated in float
#endif
#if (defined(__i386__) || defined(__x86_64__)) && !defined(__SSE2_MATH__)
#error float arithmetic does not use SSE2
#endif
int main() { return 0; }" ORVANEL_FLOAT_EVAL_IS_FLOAT)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT ORVANEL_FLOAT_EVAL_IS_FLOAT)
    string(REPLACE ";" " " flags "${ORVANEL_FP_FLAGS}")
    message(FATAL_ERROR
      "${CMAKE_CXX_COMPILER} (for ${CMAKE_SYSTEM_PROCESSOR}) evaluates float arithmetic in "
      "extended precision (the x87 unit) even with '${flags}': Orvanel's results "
      "would differ from every other machine's. Use a compiler and target with SSE2 "
      "(-msse2 -mfpmath=sse; __FLT_EVAL_METHOD__ must be 0).")
  endif()
endif()
add_compile_options(${ORVANEL_FP_FLAGS})
