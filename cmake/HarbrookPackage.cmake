# Installation and packaging: `cmake --install` puts the two programs, the
# service definition of `harbrook run`, and (outside Windows) the core's
# static library, its public headers and an exported CMake package under the
# prefix; CPack makes a .deb on Linux and a
# .zip of the two programs on Windows.
#
# A consumer writes find_package(Harbrook) and links Harbrook::service. The
# headers keep their folder layout under include/harbrook, so a consumer
# includes "service/db/sqlite/store.hpp" exactly as the core does.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HARBROOK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Harbrook)

install(TARGETS harbrook harbrook-selfcheck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# How to leave `harbrook run` running: a systemd unit on Linux (naming the
# installed program), a Task Scheduler definition on Windows.
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/harbrook-run-task.xml DESTINATION .)
else()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/harbrook-run.service.in
    ${PROJECT_BINARY_DIR}/packaging/harbrook-run.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/harbrook-run.service
    DESTINATION lib/systemd/system)  # not LIBDIR: systemd does not look under a multiarch one
endif()

# The Windows product is the two console programs; the library, headers and
# CMake package are for Linux consumers.
if(NOT WIN32)
  set_target_properties(harbrook_service PROPERTIES EXPORT_NAME service)
  install(TARGETS harbrook_service EXPORT HarbrookTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/harbrook)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/service/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/harbrook/service
    FILES_MATCHING PATTERN "*.hpp"
    # The modules' self-check entries belong to the self-check program.
    PATTERN "tests.hpp" EXCLUDE)
  install(FILES ${PROJECT_BINARY_DIR}/generated/service/version.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/harbrook/service)
  install(EXPORT HarbrookTargets NAMESPACE Harbrook:: DESTINATION ${HARBROOK_CMAKE_DIR})

  # The config file finds what harbrook_service links, so that a consumer's
  # link line is complete: pkg-config modules as the build found them, CMake
  # packages by name. A new dependency of the core must be named here.
  set(harbrook_pkg_modules SQLITE3=sqlite3 UTF8PROC=libutf8proc LIBCURL=libcurl)
  set(HARBROOK_CONFIG_DEPENDENCIES "")
  get_target_property(harbrook_links harbrook_service LINK_LIBRARIES)
  foreach(item IN LISTS harbrook_links)
    if(item MATCHES "^PkgConfig::(.+)$")
      set(prefix ${CMAKE_MATCH_1})
      set(found ${harbrook_pkg_modules})
      list(FILTER found INCLUDE REGEX "^${prefix}=")
      if(NOT found)
        message(FATAL_ERROR "HarbrookPackage.cmake: name the pkg-config module of ${item}")
      endif()
      string(REGEX REPLACE "^[^=]+=" "" module "${found}")
      string(APPEND HARBROOK_CONFIG_DEPENDENCIES "harbrook_find_pkg(${prefix} ${module})\n")
    elseif(item MATCHES "^harbrook::(.+)$")
      # The build's own stand-ins for header-only libraries: nothing to link,
      # so the consumer needs only the name.
      get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
      if(links)
        message(FATAL_ERROR "HarbrookPackage.cmake: ${item} links ${links}; export it properly")
      endif()
      string(APPEND HARBROOK_CONFIG_DEPENDENCIES
        "if(NOT TARGET ${item})\n  add_library(${item} INTERFACE IMPORTED)\nendif()\n")
    elseif(item MATCHES "^([A-Za-z0-9_]+)::")
      if(NOT CMAKE_MATCH_1 MATCHES "^(fmt|Threads)$")
        string(APPEND HARBROOK_CONFIG_DEPENDENCIES "find_dependency(${CMAKE_MATCH_1})\n")
      endif()
    endif()
  endforeach()

  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/HarbrookConfig.cmake.in
    ${PROJECT_BINARY_DIR}/HarbrookConfig.cmake
    INSTALL_DESTINATION ${HARBROOK_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/HarbrookConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/HarbrookConfig.cmake
    ${PROJECT_BINARY_DIR}/HarbrookConfigVersion.cmake
    DESTINATION ${HARBROOK_CMAKE_DIR})
endif()

set(CPACK_PACKAGE_NAME harbrook)
set(CPACK_PACKAGE_VENDOR "Harbrook")
set(CPACK_PACKAGE_CONTACT "Harbrook maintainers <harbrook@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Operations service core: the harbrook operator program and the self-check")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME harbrook-${PROJECT_VERSION}-windows-x86_64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  # The programs' shared libraries (SQLite, utf8proc, curl, ...) become the
  # package's dependencies, as dpkg-shlibdeps finds them. The library's own
  # link dependencies are development packages, listed for consumers.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsqlite3-dev, libutf8proc-dev, libfmt-dev, pkg-config")
endif()
include(CPack)
