# SPDX-License-Identifier: BSD-3-Clause
# Installation (cmake --install BUILD --prefix P), laid out by GNUInstallDirs: the programs in bin/,
# the shared libraries with SONAME and version in lib/ (the DLL in bin/ on Windows), their public
# headers and nothing internal in include/, pkg-config files, the CMake package ToeplitzLink with
# its exported targets, the manual pages (docs/CMakeLists.txt), the documentation and the licence.
# debian/ builds the Debian packages from one installation under /usr (its .install files split it);
# setup.py takes the Python package's folder of another.
include(CMakePackageConfigHelpers)

set(tl_package ToeplitzLink)
set(tl_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${tl_package})
set(tl_public_libraries ml32i2 toeplitz)
set(tl_programs toeplitz_inverse toeplitz_qform linkhost)

# The SONAME carries the major version (cmake/libtoeplitz.cmake sets the core's the same way): raise it
# with any change that breaks a caller. A DLL keeps its plain name, by which the programs load it.
if(NOT WIN32)
  set_target_properties(ml32i2 PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  # Installed programs find the installed libraries beside their own folder, wherever the prefix is,
  # unless the libraries go to a folder that the dynamic linker searches anyway (/usr/lib/<multiarch>
  # for the Debian packages, where Debian's policy wants no RUNPATH): the Python modules then lose
  # theirs too (python/CMakeLists.txt gives them one relative to the prefix's lib/).
  # Every compiled Python module that python/ builds gets the same rule, relative to the package's
  # folder.
  file(RELATIVE_PATH tl_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  file(RELATIVE_PATH tl_module_to_lib /prefix/${TL_PYTHON_INSTALL_DIR}/toeplitz_link /prefix/${CMAKE_INSTALL_LIBDIR})
  if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
    set(tl_program_rpath "")
    set(tl_module_rpath "")
  else()
    set(tl_program_rpath "$ORIGIN/${tl_bin_to_lib}")
    set(tl_module_rpath "$ORIGIN/${tl_module_to_lib}")
  endif()
  set_target_properties(${tl_programs} PROPERTIES INSTALL_RPATH "${tl_program_rpath}")
  if(EXISTS ${PROJECT_SOURCE_DIR}/python/CMakeLists.txt)
    get_property(tl_python_targets DIRECTORY ${PROJECT_SOURCE_DIR}/python PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${tl_python_targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "MODULE_LIBRARY" OR type STREQUAL "SHARED_LIBRARY")
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "${tl_module_rpath}")
      endif()
    endforeach()
  endif()
endif()

# The public headers, and nothing internal: each one stands alone (cmake/libtoeplitz.cmake names the
# core's).
set_target_properties(ml32i2 PROPERTIES PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/ml32i2/ml32i2.h)

install(TARGETS ${tl_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS ${tl_public_libraries} EXPORT ${tl_package}Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# pkg-config files. By default they find their prefix from where they lie, so that any --prefix
# works; a distribution's build (debian/rules) turns TL_PKGCONFIG_RELOCATABLE off, and they then name
# the prefix itself, so that pkg-config drops -I/usr/include and -L/usr/lib/<multiarch> as the
# system's folders (it does not recognise a path reached through ${pcfiledir}/../..).
option(TL_PKGCONFIG_RELOCATABLE "pkg-config files relative to their own folder (OFF: the prefix, as distributions want)" ON)
if(TL_PKGCONFIG_RELOCATABLE)
  file(RELATIVE_PATH tl_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" tl_pc_to_prefix "${tl_pc_to_prefix}")
  set(TL_PC_PREFIX "\${pcfiledir}/${tl_pc_to_prefix}")
else()
  set(TL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(library ${tl_public_libraries})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/${library}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${library}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${library}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endforeach()

install(EXPORT ${tl_package}Targets NAMESPACE ${tl_package}:: DESTINATION ${tl_cmake_dir} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/${tl_package}Config.cmake.in
  ${PROJECT_BINARY_DIR}/${tl_package}Config.cmake INSTALL_DESTINATION ${tl_cmake_dir})
# The package accepts a request for any version up to its own with the same major version, as the
# SONAME does (.so.0 for every 0.y.z): a caller of 0.2 links against 0.3 unchanged. A change that
# breaks a caller raises the major version, and with it the SONAME and this bound (docs/library.md).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${tl_package}ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/${tl_package}Config.cmake ${PROJECT_BINARY_DIR}/${tl_package}ConfigVersion.cmake
        DESTINATION ${tl_cmake_dir} COMPONENT development)

# A Windows zip opens with the README and the licence; elsewhere they lie with the documentation
# (the Debian packages carry the licence in each package's copyright file instead).
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT runtime)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT runtime)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT runtime
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "man" EXCLUDE)
