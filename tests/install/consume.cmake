# Builds the consumer program against an installed prefix, the way an
# outside project would, runs it and compares what it prints with what the
# same program built in the tree prints: the installed library and its
# usage requirements must give the in-tree bits.
#
#   MODE=cmake      find_package(Orvanel CONFIG) (tests/install/cmake_consumer)
#   MODE=pkgconfig  c++ ... $(pkg-config --cflags --libs orvanel)
#                   (tests/install/pkgconfig_consumer/build.sh)
#
# Also: KIND (static or shared), PREFIX, LIBDIR, HERE (tests/install), WORK
# (scratch), IN_TREE (the in-tree program), CXX, FLAGS (extra compile and
# link flags: the sanitizers' in a checked build), FP_FLAGS (joined with
# "|"), CONFIG, GENERATOR.
cmake_policy(VERSION 3.25)
execute_process(COMMAND "${IN_TREE}" RESULT_VARIABLE failed OUTPUT_VARIABLE expected ERROR_VARIABLE err)
if(failed)
  message(FATAL_ERROR "${IN_TREE} failed (${failed}):\n${expected}${err}")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
string(REPLACE "|" ";" FP_FLAGS "${FP_FLAGS}")
set(library_dir "${PREFIX}/${LIBDIR}")

if(MODE STREQUAL "cmake")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${HERE}/cmake_consumer" -B "${WORK}" -G "${GENERATOR}"
            "-DCMAKE_BUILD_TYPE=${CONFIG}" "-DCMAKE_CXX_COMPILER=${CXX}"
            "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
            "-DCMAKE_PREFIX_PATH=${PREFIX}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
            -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "configuring the CMake consumer failed:\n${out}")
  endif()
  # The package found must be the one just installed.
  file(STRINGS "${WORK}/CMakeCache.txt" found_dir REGEX "^Orvanel_DIR:")
  if(NOT found_dir STREQUAL "Orvanel_DIR:PATH=${library_dir}/cmake/Orvanel")
    message(FATAL_ERROR "find_package(Orvanel) found ${found_dir}, not ${library_dir}/cmake/Orvanel")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}"
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "building the CMake consumer failed:\n${out}")
  endif()
  file(READ "${WORK}/compile_commands.json" compile_flags)
else()
  # Only the installed orvanel.pc, found as a user points pkg-config at it.
  set(pc_env "${CMAKE_COMMAND}" -E env "PKG_CONFIG_LIBDIR=${library_dir}/pkgconfig" --unset=PKG_CONFIG_PATH)
  execute_process(COMMAND ${pc_env} pkg-config --cflags orvanel
                  RESULT_VARIABLE failed OUTPUT_VARIABLE compile_flags ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "pkg-config --cflags orvanel failed:\n${err}")
  endif()
  execute_process(COMMAND ${pc_env} "CXX=${CXX}" "CXXFLAGS=${FLAGS}" "LDFLAGS=${FLAGS}"
                          sh "${HERE}/pkgconfig_consumer/build.sh" "${HERE}/removal_digest.cpp" "${WORK}/removal_digest"
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "building the pkg-config consumer failed:\n${out}")
  endif()
endif()

# The floating-point rules reached the consumer's own compile.
foreach(flag IN LISTS FP_FLAGS)
  string(FIND "${compile_flags}" "${flag}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the consumer was compiled without ${flag}:\n${compile_flags}")
  endif()
endforeach()

# Linked as asked: the shared library by its versioned name, or the static
# one built in.
execute_process(COMMAND readelf -d "${WORK}/removal_digest" OUTPUT_VARIABLE dynamic)
if(KIND STREQUAL "shared" AND NOT dynamic MATCHES "NEEDED\\)[^\n]*\\[liborvanel\\.so\\.")
  message(FATAL_ERROR "the consumer does not use the shared library:\n${dynamic}")
elseif(KIND STREQUAL "static" AND dynamic MATCHES "liborvanel")
  message(FATAL_ERROR "the consumer should have the static library built in:\n${dynamic}")
endif()

# pkg-config gives no run path: the shared library is found as a user
# finds it, through LD_LIBRARY_PATH (the CMake consumer has a run path).
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${library_dir}" "${WORK}/removal_digest"
                RESULT_VARIABLE failed OUTPUT_VARIABLE got ERROR_VARIABLE err)
if(failed)
  message(FATAL_ERROR "the consumer failed (${failed}):\n${got}${err}")
endif()
if(NOT got STREQUAL expected)
  message(FATAL_ERROR "the consumer built against ${PREFIX} prints\n${got}\nbut the in-tree program prints\n${expected}")
endif()
message(STATUS "${MODE} consumer of the ${KIND} library: same output as in the tree\n${got}")
