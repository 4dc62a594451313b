# What `cmake --install build --prefix P` puts in place for programs that
# use the library (the tool and its man page are installed by src/cli):
#
#   P/lib/liborvanel.a (or .so with BUILD_SHARED_LIBS=ON)
#   P/include/orvanel/*.h             the public headers, version.h, orvanel.h
#   P/lib/cmake/Orvanel/              find_package(Orvanel CONFIG): Orvanel::core
#   P/lib/pkgconfig/orvanel.pc        pkg-config --cflags --libs orvanel
#
# All of it belongs to the install component "library", so that the
# library alone can be installed with --component library.
include(CMakePackageConfigHelpers)

set(ORVANEL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Orvanel")

install(TARGETS orvanel_core EXPORT OrvanelTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT library
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT library
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT library)
get_target_property(orvanel_public_headers orvanel_core ORVANEL_PUBLIC_HEADER_FILES)
install(FILES ${orvanel_public_headers}
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/orvanel" COMPONENT library)

install(EXPORT OrvanelTargets
  NAMESPACE Orvanel::
  DESTINATION "${ORVANEL_CMAKE_DIR}"
  COMPONENT library)
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/OrvanelConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/OrvanelConfig.cmake"
  INSTALL_DESTINATION "${ORVANEL_CMAKE_DIR}")
# While the major version is 0 every minor release may change the
# interface (the shared library's name then changes too, 0.<minor>): a
# request for 0.1 accepts 0.1.x only. From 1.0 on, the major version
# carries that promise.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(orvanel_compatibility SameMinorVersion)
else()
  set(orvanel_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/OrvanelConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY ${orvanel_compatibility})
install(FILES "${PROJECT_BINARY_DIR}/OrvanelConfig.cmake" "${PROJECT_BINARY_DIR}/OrvanelConfigVersion.cmake"
  DESTINATION "${ORVANEL_CMAKE_DIR}" COMPONENT library)

# pkg-config: the prefix is found from the file's own place (${pcfiledir}),
# so the file is right for whatever prefix it is installed under (--prefix
# at install time, DESTDIR, a moved tree). The floating-point rules go into
# Cflags, as they go into the CMake target's usage requirements.
set(orvanel_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  # Directories given absolute cannot move with the prefix.
  set(ORVANEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH orvanel_up "/prefix/${orvanel_pc_dir}" "/prefix")
  string(REGEX REPLACE "/$" "" orvanel_up "${orvanel_up}")
  set(ORVANEL_PC_PREFIX "\${pcfiledir}/${orvanel_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ORVANEL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ORVANEL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
list(JOIN ORVANEL_FP_FLAGS " " ORVANEL_PC_FP_FLAGS)
# The threads the fast engine starts: a program linking the static library
# must link them itself; the shared library carries the dependency.
get_target_property(orvanel_core_type orvanel_core TYPE)
if(orvanel_core_type STREQUAL "STATIC_LIBRARY")
  set(ORVANEL_PC_LIBS " -pthread")
  set(ORVANEL_PC_LIBS_PRIVATE "")
else()
  set(ORVANEL_PC_LIBS "")
  set(ORVANEL_PC_LIBS_PRIVATE "Libs.private: -pthread\n")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/orvanel.pc.in" "${PROJECT_BINARY_DIR}/orvanel.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/orvanel.pc" DESTINATION "${orvanel_pc_dir}" COMPONENT library)
