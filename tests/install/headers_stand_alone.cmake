# Every installed header compiles on its own, with nothing but the
# installed include directory: no header leans on one that is not
# installed (the fast engine's rooms, zLog.h) or on being included after
# another.
#
#   CXX, PREFIX, INCLUDEDIR, WORK
cmake_policy(VERSION 3.25)
file(GLOB headers RELATIVE "${PREFIX}/${INCLUDEDIR}/orvanel" "${PREFIX}/${INCLUDEDIR}/orvanel/*.h")
if(NOT headers)
  message(FATAL_ERROR "no headers in ${PREFIX}/${INCLUDEDIR}/orvanel")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(problems "")
foreach(header IN LISTS headers)
  set(unit "${WORK}/${header}.cpp")
  file(WRITE "${unit}" "#include <orvanel/${header}>\n")
  execute_process(COMMAND "${CXX}" -std=c++17 -fsyntax-only -Wall -Wextra "-I${PREFIX}/${INCLUDEDIR}" "${unit}"
                  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    string(APPEND problems "<orvanel/${header}> does not compile on its own:\n${out}\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
message(STATUS "each of ${headers} compiles on its own")
