# Installs a build into a scratch prefix and holds the prefix to the list
# of what a user of the library and the tool gets: nothing missing, and
# nothing else (no test or bench program, no third-party install rules).
#
#   KIND=static  installs BUILD (the build the tests run in) as it is
#   KIND=shared  first configures SOURCE into BUILD with BUILD_SHARED_LIBS=ON
#                and no tests, builds the library and the tool, installs
#
# Also: PREFIX, CONFIG, GENERATOR, CXX, SANITIZE, VERSION and the install
# directories BINDIR, LIBDIR, INCLUDEDIR, MANDIR.
cmake_policy(VERSION 3.25)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "failed (${failed}): ${ARGN}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE "${PREFIX}")
if(KIND STREQUAL "shared")
  run("${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BUILD}" -G "${GENERATOR}" "-DCMAKE_BUILD_TYPE=${CONFIG}"
      "-DCMAKE_CXX_COMPILER=${CXX}" -DBUILD_SHARED_LIBS=ON -DORVANEL_BUILD_TESTS=OFF
      -DORVANEL_BUILD_PYTHON=OFF -DORVANEL_MKOCTFILE=OFF "-DORVANEL_SANITIZE=${SANITIZE}")
  run("${CMAKE_COMMAND}" --build "${BUILD}" --target orvanel_core orvanel -j 4)
endif()
run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}" --config "${CONFIG}")

# The shared library's name carries 0.<minor> while the major version is 0.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${VERSION}")
if(CMAKE_MATCH_1 EQUAL 0)
  set(soversion "0.${CMAKE_MATCH_2}")
else()
  set(soversion "${CMAKE_MATCH_1}")
endif()
string(TOLOWER "${CONFIG}" config)
set(expected
  "${BINDIR}/orvanel"
  "${MANDIR}/man1/orvanel.1"
  "${LIBDIR}/cmake/Orvanel/OrvanelConfig.cmake"
  "${LIBDIR}/cmake/Orvanel/OrvanelConfigVersion.cmake"
  "${LIBDIR}/cmake/Orvanel/OrvanelTargets.cmake"
  "${LIBDIR}/cmake/Orvanel/OrvanelTargets-${config}.cmake"
  "${LIBDIR}/pkgconfig/orvanel.pc")
foreach(header byte_image.h orvanel.h pixel.h version.h zAllDark.h zDigest.h zEngines.h zFastRemoval.h
               zFileReplacement.h zGlobal.h zImageView.h
               zHighlightRemoval.h)
  list(APPEND expected "${INCLUDEDIR}/orvanel/${header}")
endforeach()
if(KIND STREQUAL "shared")
  list(APPEND expected "${LIBDIR}/liborvanel.so" "${LIBDIR}/liborvanel.so.${soversion}"
                       "${LIBDIR}/liborvanel.so.${VERSION}")
else()
  list(APPEND expected "${LIBDIR}/liborvanel.a")
endif()

file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  set(unexpected ${found})
  list(REMOVE_ITEM unexpected ${expected})
  string(REPLACE ";" "\n  " missing "${missing}")
  string(REPLACE ";" "\n  " unexpected "${unexpected}")
  message(FATAL_ERROR "${PREFIX} does not hold what an install should.\nmissing:\n  ${missing}\nunexpected:\n  ${unexpected}")
endif()

if(KIND STREQUAL "shared")
  execute_process(COMMAND readelf -d "${PREFIX}/${LIBDIR}/liborvanel.so.${VERSION}" OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "SONAME\\)[^\n]*\\[liborvanel\\.so\\.${soversion}\\]")
    message(FATAL_ERROR "liborvanel.so.${VERSION} should be named liborvanel.so.${soversion}:\n${dynamic}")
  endif()
  # The installed tool finds the library beside it, without LD_LIBRARY_PATH.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH "${PREFIX}/${BINDIR}/orvanel" --version
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  execute_process(COMMAND readelf -d "${PREFIX}/${BINDIR}/orvanel" OUTPUT_VARIABLE tool)
  if(failed OR NOT out STREQUAL "orvanel ${VERSION}\n" OR NOT tool MATCHES "NEEDED\\)[^\n]*\\[liborvanel\\.so\\.${soversion}\\]")
    message(FATAL_ERROR "the installed tool does not run with the installed shared library:\n${out}\n${tool}")
  endif()
endif()
message(STATUS "${PREFIX}: ${KIND} install as expected")
