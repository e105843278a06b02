# What `cmake --install` ships besides the programs and their pages: the
# CMake package and the pkg-config file of the support library, the
# copyright and changelog files a Debian package carries, and the CPack
# settings that make the two .deb packages (docs/packaging.md):
#   stormhold-upgrade   the programs and their manual pages
#   libstormhold-dev    the static library, its headers, CMake and pkg-config files
include(CMakePackageConfigHelpers)

set(STORMHOLD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Stormhold)
install(EXPORT StormholdTargets NAMESPACE Stormhold::
  DESTINATION ${STORMHOLD_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/StormholdConfig.cmake.in
  ${CMAKE_BINARY_DIR}/StormholdConfig.cmake
  INSTALL_DESTINATION ${STORMHOLD_CMAKE_DIR})
# Before 1.0 a new minor version may change the library's interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/StormholdConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/StormholdConfig.cmake
              ${CMAKE_BINARY_DIR}/StormholdConfigVersion.cmake
  DESTINATION ${STORMHOLD_CMAKE_DIR} COMPONENT dev)

# The .pc file finds the prefix from its own place, so an installation
# moved elsewhere (or made with `cmake --install --prefix`) still works.
set(STORMHOLD_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH STORMHOLD_PC_TO_PREFIX /prefix/${STORMHOLD_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" STORMHOLD_PC_TO_PREFIX "${STORMHOLD_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/stormhold.pc.in
  ${CMAKE_BINARY_DIR}/stormhold.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/stormhold.pc DESTINATION ${STORMHOLD_PC_DIR} COMPONENT dev)

# --- Debian package --------------------------------------------------------

set(STORMHOLD_MAINTAINER "Stormhold upgrade suite developers <stormhold-upgrade@lists.stormhold.invalid>"
  CACHE STRING "Maintainer field of the .deb packages")
# The date of the newest changelog entry; fixed, so that two builds of one
# version give the same package.
set(STORMHOLD_RELEASE_DATE "Mon, 21 Dec 2026 12:00:00 +0000")

set(deb_programs stormhold-upgrade)
set(deb_dev libstormhold-dev)
foreach(component programs dev)
  set(package ${deb_${component}})
  set(STORMHOLD_DEB_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
    ${CMAKE_BINARY_DIR}/debian/${package}/changelog @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/${package}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/debian/${package}
            gzip -9n -f -k changelog
    DEPENDS ${CMAKE_BINARY_DIR}/debian/${package}/changelog
    VERBATIM)
  list(APPEND deb_changelogs ${CMAKE_BINARY_DIR}/debian/${package}/changelog.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
                ${CMAKE_BINARY_DIR}/debian/${package}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
add_custom_target(debian-changelogs ALL DEPENDS ${deb_changelogs})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stormhold-upgrade)
set(CPACK_PACKAGE_VENDOR "Stormhold upgrade suite developers")
set(CPACK_PACKAGE_CONTACT "${STORMHOLD_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/strip.cmake)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${STORMHOLD_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${deb_programs})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
"upgrade a Stormhold bulletin board's data files from .12 to .13
The converters QUORIN (user groups), VESTOR (message areas) and PELLAM
(message headers) rewrite the data files of a Stormhold multi-node
bulletin board from data version .12 to .13, keeping every replaced file
under an .old name. REPLACES changes a text of the same length inside a
file, by default the drive letter of the board's install path. The
board's DOS drives are mapped onto directories with the STORMHOLD_DRIVE
variables; other nodes may keep the files open while a converter runs.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${deb_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
"Stormhold bulletin board support library (development files)
The static library the Stormhold upgrade programs are built on: DOS file
access with shared byte-range locks and retries on Linux, text and field
primitives, the board's colour codes, plain and aligned text, number and
date text, directory search and bit flags. It comes with its headers, a
CMake package (find_package(Stormhold) giving Stormhold::stormhold) and a
pkg-config file (stormhold).")

include(CPack)
