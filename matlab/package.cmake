# Assembles the Octave package that "pkg install" accepts:
#
#   orvanel-<VERSION>/DESCRIPTION, COPYING, INDEX
#   orvanel-<VERSION>/post_install.m        puts the help beside the MEX
#   orvanel-<VERSION>/inst/Orvanel.m        the help text
#   orvanel-<VERSION>/src/Makefile          builds Orvanel.mex with $(MKOCTFILE)
#   orvanel-<VERSION>/src/*.cpp, *.h        the gateway and the core
#
# Run as cmake -P package.cmake with VERSION, TEMPLATES (matlab/package),
# HELP (Orvanel.m), SOURCES, HEADERS and FLAGS (lists joined with "|"),
# STAGING (a scratch folder) and OUTPUT (the .tar.gz to write).

foreach(var VERSION TEMPLATES HELP SOURCES HEADERS FLAGS STAGING OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "package.cmake: ${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" SOURCES "${SOURCES}")
string(REPLACE "|" ";" HEADERS "${HEADERS}")
string(REPLACE "|" ";" FLAGS "${FLAGS}")

set(top "orvanel-${VERSION}")
set(root "${STAGING}/${top}")
file(REMOVE_RECURSE "${STAGING}")
file(MAKE_DIRECTORY "${root}/inst" "${root}/src")

# The date honours SOURCE_DATE_EPOCH, so a release build can be repeated.
string(TIMESTAMP DATE "%Y-%m-%d" UTC)
configure_file("${TEMPLATES}/DESCRIPTION.in" "${root}/DESCRIPTION" @ONLY)
file(COPY "${TEMPLATES}/COPYING" "${TEMPLATES}/INDEX" "${TEMPLATES}/post_install.m" DESTINATION "${root}")
file(COPY "${HELP}" DESTINATION "${root}/inst")

set(source_names)
foreach(file IN LISTS SOURCES)
  get_filename_component(name "${file}" NAME)
  list(APPEND source_names "${name}")
endforeach()
file(COPY ${SOURCES} ${HEADERS} DESTINATION "${root}/src")
list(JOIN source_names " " ORVANEL_SOURCES)
list(JOIN FLAGS " " ORVANEL_FLAGS)
configure_file("${TEMPLATES}/Makefile.in" "${root}/src/Makefile" @ONLY)

# Fixed member times, for the same reason as the date.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar czf "${OUTPUT}" --format=gnutar "--mtime=${DATE} 00:00:00 UTC" "${top}"
  WORKING_DIRECTORY "${STAGING}"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "package.cmake: could not write ${OUTPUT}")
endif()
