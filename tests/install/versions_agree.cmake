# Every place that states the version says the project's one: the tool's
# --version, the installed version.h, orvanel.pc and the CMake package's
# version file, and where they are built, the Octave package's DESCRIPTION,
# the Python module's __version__ and the pip metadata (setup.py).
#
#   VERSION, TOOL, PREFIX, LIBDIR, INCLUDEDIR, WORK; PACKAGE (the Octave
#   tarball) and PYTHON, PYTHONPATH, SOURCE when those are built
cmake_policy(VERSION 3.25)
set(mismatches "")
macro(agree what got)
  if("${got}" STREQUAL "${VERSION}")
    message(STATUS "${what}: ${got}")
  else()
    string(APPEND mismatches "${what} says \"${got}\", the project ${VERSION}\n")
  endif()
endmacro()

execute_process(COMMAND "${TOOL}" --version OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^orvanel " "" out "${out}")
agree("orvanel --version" "${out}")

file(READ "${PREFIX}/${INCLUDEDIR}/orvanel/version.h" header)
string(REGEX MATCH "#define ORVANEL_VERSION \"([^\"]*)\"" _ "${header}")
agree("version.h ORVANEL_VERSION" "${CMAKE_MATCH_1}")
set(parts "")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "#define ORVANEL_VERSION_${part} ([0-9]+)" _ "${header}")
  list(APPEND parts "${CMAKE_MATCH_1}")
endforeach()
list(JOIN parts "." parts)
agree("version.h ORVANEL_VERSION_MAJOR/MINOR/PATCH" "${parts}")

execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PKG_CONFIG_LIBDIR=${PREFIX}/${LIBDIR}/pkgconfig" --unset=PKG_CONFIG_PATH
                        pkg-config --modversion orvanel
                OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
agree("orvanel.pc" "${out}")

# The version file as find_package reads it: the version, and which
# requests it accepts (while the major version is 0, the same minor).
function(ask_package request)
  set(PACKAGE_FIND_VERSION "${request}")
  string(REPLACE "." ";" numbers "${request}")
  list(GET numbers 0 PACKAGE_FIND_VERSION_MAJOR)
  list(GET numbers 1 PACKAGE_FIND_VERSION_MINOR)
  set(PACKAGE_FIND_VERSION_COUNT 2)
  include("${PREFIX}/${LIBDIR}/cmake/Orvanel/OrvanelConfigVersion.cmake")
  set(package_version "${PACKAGE_VERSION}" PARENT_SCOPE)
  set(compatible "${PACKAGE_VERSION_COMPATIBLE}" PARENT_SCOPE)
endfunction()
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${VERSION}")
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
math(EXPR next_minor "${minor} + 1")
math(EXPR next_major "${major} + 1")
# request=accepted
set(requests "${major}.${minor}=TRUE" "${major}.${next_minor}=FALSE" "${next_major}.0=FALSE")
if(minor GREATER 0)
  # An earlier minor release's programs: refused while the major version
  # is 0, served from 1.0 on.
  math(EXPR previous_minor "${minor} - 1")
  if(major EQUAL 0)
    list(APPEND requests "${major}.${previous_minor}=FALSE")
  else()
    list(APPEND requests "${major}.${previous_minor}=TRUE")
  endif()
endif()
foreach(pair IN LISTS requests)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 request)
  list(GET pair 1 want)
  ask_package("${request}")
  agree("OrvanelConfigVersion.cmake" "${package_version}")
  if(NOT compatible)
    set(compatible FALSE)
  else()
    set(compatible TRUE)
  endif()
  if(NOT compatible STREQUAL want)
    string(APPEND mismatches "OrvanelConfigVersion.cmake answers ${compatible} to a request for ${request}, not ${want}\n")
  endif()
endforeach()

if(PACKAGE)
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xzf "${PACKAGE}" WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE failed)
  file(GLOB description "${WORK}/*/DESCRIPTION")
  if(failed OR NOT description)
    string(APPEND mismatches "the Octave package ${PACKAGE} has no DESCRIPTION\n")
  else()
    file(STRINGS "${description}" line REGEX "^Version:")
    string(REGEX REPLACE "^Version: *" "" line "${line}")
    agree("the Octave package's DESCRIPTION" "${line}")
    get_filename_component(folder "${description}" DIRECTORY)
    get_filename_component(folder "${folder}" NAME)
    string(REGEX REPLACE "^orvanel-" "" folder "${folder}")
    agree("the Octave package's folder" "${folder}")
  endif()
else()
  message(STATUS "the Octave package is not built: not checked")
endif()

if(PYTHON)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${PYTHONPATH}"
                          "${PYTHON}" -c "import orvanel; print(orvanel.__version__)"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  agree("orvanel.__version__" "${out}${err}")
  execute_process(COMMAND "${PYTHON}" setup.py --version WORKING_DIRECTORY "${SOURCE}/python"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE ".*\n" "" out "${out}")
  agree("python/setup.py --version" "${out}")
else()
  message(STATUS "the Python module is not built: not checked")
endif()

if(mismatches)
  message(FATAL_ERROR "${mismatches}")
endif()
