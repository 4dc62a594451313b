# MPFR and GMP, for the tools that prove or print zLog's constants against
# the correctly rounded logarithm (Debian: libmpfr-dev). Sets ORVANEL_MPFR_FOUND
# and, when found, the imported target orvanel_mpfr.
find_path(MPFR_INCLUDE_DIR mpfr.h)
find_library(MPFR_LIBRARY mpfr)
find_library(GMP_LIBRARY gmp)
if(MPFR_INCLUDE_DIR AND MPFR_LIBRARY AND GMP_LIBRARY)
  set(ORVANEL_MPFR_FOUND ON)
  if(NOT TARGET orvanel_mpfr)
    add_library(orvanel_mpfr INTERFACE IMPORTED GLOBAL)
    target_include_directories(orvanel_mpfr INTERFACE ${MPFR_INCLUDE_DIR})
    target_link_libraries(orvanel_mpfr INTERFACE ${MPFR_LIBRARY} ${GMP_LIBRARY})
  endif()
else()
  set(ORVANEL_MPFR_FOUND OFF)
endif()
