# SPDX-License-Identifier: LGPL-2.1-or-later
# Installation, the pkg-config files, the exported CMake package and the
# reference docs; the Debian packages are built from debian/ by debhelper.
# Included from the top-level CMakeLists.txt after every target exists, so
# the install rules can name targets made in other directories.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SM_CMAKE_DIR ${PROJECT_SOURCE_DIR}/cmake)
set(SM_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/StorageManager)
# The stand-ins are not commands for people: they live in a private libexec
# directory, out of PATH.
set(SM_INSTALL_LIBEXECDIR ${CMAKE_INSTALL_LIBEXECDIR}/storage_manager)

# ---- run paths ------------------------------------------------------------
# Installed programs and libraries find the project's libraries through a run
# path relative to their own place ($ORIGIN), so a prefix loads wherever it
# is installed or moved to, with no LD_LIBRARY_PATH. A run path is not
# inherited: libstorage_manager needs its own to find libtaloq when an
# application only names libstorage_manager in its run path.
function(sm_install_runpath target full_destination)
  file(RELATIVE_PATH _sm_rel "${full_destination}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  if(_sm_rel STREQUAL "")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${_sm_rel}")
  endif()
endfunction()
sm_install_runpath(storage_manager ${CMAKE_INSTALL_FULL_LIBDIR})
sm_install_runpath(storagectl ${CMAKE_INSTALL_FULL_BINDIR})
sm_install_runpath(taloqd ${CMAKE_INSTALL_FULL_LIBEXECDIR}/storage_manager)
sm_install_runpath(storage-sim ${CMAKE_INSTALL_FULL_LIBEXECDIR}/storage_manager)

# ---- binaries, headers, data ----------------------------------------------
install(TARGETS storage_manager taloq
  EXPORT StorageManagerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS storagectl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/tools/storagectl.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME storagectl)
install(TARGETS taloqd storage-sim broker-bus RUNTIME DESTINATION ${SM_INSTALL_LIBEXECDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/lib_storage_manager.h
  ${PROJECT_BINARY_DIR}/include/storage_manager_version.h
  ${PROJECT_SOURCE_DIR}/include/storage_manager.hpp
  ${PROJECT_SOURCE_DIR}/include/storage_manager_detail.hpp
  ${PROJECT_SOURCE_DIR}/taloq/taloq.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/com.vemo.Storage.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces)
install(FILES
  ${PROJECT_SOURCE_DIR}/data/com.vemo.Taloq.conf
  ${PROJECT_SOURCE_DIR}/data/com.vemo.Storage.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d)
install(FILES ${PROJECT_SOURCE_DIR}/docs/storagectl.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/storage-scenario.5
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES
  ${PROJECT_SOURCE_DIR}/examples/blocking_query.c
  ${PROJECT_SOURCE_DIR}/examples/watch_and_request.c
  ${PROJECT_SOURCE_DIR}/examples/watch.cc
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# ---- the sandbox ----------------------------------------------------------
# scripts/sandbox goes next to the stand-ins, with the bus configuration and
# the demo fixture it needs in a data directory of its own. The installed
# copy is told where storagectl and that data are, relative to its own place
# (so a moved prefix still works), in the two lines left empty in the tree.
set(SM_INSTALL_SANDBOX_DATADIR ${CMAKE_INSTALL_DATADIR}/storage_manager)
file(RELATIVE_PATH _sm_sandbox_bindir
  ${CMAKE_INSTALL_FULL_LIBEXECDIR}/storage_manager ${CMAKE_INSTALL_FULL_BINDIR})
file(RELATIVE_PATH _sm_sandbox_datadir
  ${CMAKE_INSTALL_FULL_LIBEXECDIR}/storage_manager ${CMAKE_INSTALL_FULL_DATADIR}/storage_manager)
file(READ ${PROJECT_SOURCE_DIR}/scripts/sandbox _sm_sandbox)
set(_sm_sandbox_layout "\ninstalled_bindir=\ninstalled_datadir=\n")
string(FIND "${_sm_sandbox}" "${_sm_sandbox_layout}" _sm_at)
if(_sm_at EQUAL -1)
  message(FATAL_ERROR "scripts/sandbox has no empty installed_bindir= and installed_datadir= lines")
endif()
string(REPLACE "${_sm_sandbox_layout}"
  "\ninstalled_bindir='${_sm_sandbox_bindir}'\ninstalled_datadir='${_sm_sandbox_datadir}'\n"
  _sm_sandbox "${_sm_sandbox}")
file(WRITE ${PROJECT_BINARY_DIR}/installed/sandbox "${_sm_sandbox}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/sandbox)
install(PROGRAMS ${PROJECT_BINARY_DIR}/installed/sandbox DESTINATION ${SM_INSTALL_LIBEXECDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/data/test-system-bus.conf
  ${PROJECT_SOURCE_DIR}/data/demo.storages
  ${PROJECT_SOURCE_DIR}/data/empty.storages
  DESTINATION ${SM_INSTALL_SANDBOX_DATADIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/scenarios/
  DESTINATION ${SM_INSTALL_SANDBOX_DATADIR}/scenarios
  FILES_MATCHING PATTERN "*.scenario")
unset(_sm_sandbox)
unset(_sm_sandbox_layout)
unset(_sm_at)

# ---- pkg-config -----------------------------------------------------------
# pkg-config joins paths as text, so a prefix found from the file's own place
# (${pcfiledir}/../../..) would reach compiler lines unnormalised. The .pc
# files get the prefix the installation really uses instead: written at
# install time, they follow `cmake --install --prefix` (and DESTDIR staging,
# which keeps the final prefix), and name plain paths such as -I/usr/include.
function(sm_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
sm_pc_dir(SM_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
sm_pc_dir(SM_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
# Left for the install step to fill in.
set(SM_PC_PREFIX "@SM_PC_PREFIX@")
foreach(pc storage_manager taloq)
  configure_file(${SM_CMAKE_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in @ONLY)
  install(CODE "
    set(SM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in\"
      \"${PROJECT_BINARY_DIR}/pkgconfig/installed/${pc}.pc\" @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/installed/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# ---- CMake package: find_package(StorageManager) --------------------------
# In the build, the libraries link GLib/GIO through PkgConfig::GLIB, a name
# applications often make for themselves (with glib-2.0 alone). Installed,
# they name a target of the package's own, made by its config file, so the
# package never takes over an application's target nor it the package's.
set(SM_INSTALLED_GLIB_PREFIX StorageManagerGLib)
foreach(target storage_manager taloq)
  get_target_property(_sm_links ${target} INTERFACE_LINK_LIBRARIES)
  list(TRANSFORM _sm_links REPLACE "^PkgConfig::GLIB$"
    "$<BUILD_INTERFACE:PkgConfig::GLIB>$<INSTALL_INTERFACE:PkgConfig::${SM_INSTALLED_GLIB_PREFIX}>")
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${_sm_links}")
endforeach()
unset(_sm_links)
install(EXPORT StorageManagerTargets
  NAMESPACE StorageManager::
  DESTINATION ${SM_INSTALL_CMAKEDIR})
configure_package_config_file(${SM_CMAKE_DIR}/StorageManagerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/StorageManagerConfig.cmake
  INSTALL_DESTINATION ${SM_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/StorageManagerConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/StorageManagerConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/StorageManagerConfigVersion.cmake
  DESTINATION ${SM_INSTALL_CMAKEDIR})

# ---- reference docs -------------------------------------------------------
set(SM_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${SM_DOCS_OUTPUT}/Doxyfile @ONLY)
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  add_custom_target(docs
    COMMAND ${DOXYGEN_EXECUTABLE} ${SM_DOCS_OUTPUT}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Reference docs in ${SM_DOCS_OUTPUT}/html"
    VERBATIM)
  # `make install` builds the reference first (`make docs`); with plain
  # CMake, build the docs target before installing to have it installed.
  install(DIRECTORY ${SM_DOCS_OUTPUT}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/html OPTIONAL)
  # Fails on any undocumented name of the public header.
  add_custom_target(docs-check
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-docs.sh ${PROJECT_BINARY_DIR}
    VERBATIM)
  if(BUILD_TESTING)
    add_test(NAME docs COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-docs.sh ${PROJECT_BINARY_DIR})
    set_tests_properties(docs PROPERTIES TIMEOUT 120 RESOURCE_LOCK docs_html LABELS shell)
  endif()
endif()

# ---- tests of the installed tree ------------------------------------------
# The test moves the installed tree to a prefix of its own, which loads only
# through the run paths; a build without them (the Debian packages, which go
# to the system's library directory) is tested as packages instead.
if(BUILD_TESTING AND NOT CMAKE_SKIP_INSTALL_RPATH)
  add_test(NAME install
    COMMAND ${PROJECT_SOURCE_DIR}/tests/install_test.sh
            ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} "${SANITIZE}")
  # The docs test rewrites the HTML that the installation copies.
  set_tests_properties(install PROPERTIES TIMEOUT 300 COST 100 RESOURCE_LOCK docs_html LABELS shell)
endif()
