# debian_packages.cmake - `cpack -G DEB` makes three packages, split as Debian splits a library:
#   libqvr0     the shared library (libqvr.so.0.*, its SONAME link), Depends from dpkg-shlibdeps
#   libqvr-dev  qvr.h, libqvr.a, the libqvr.so link, qvr.pc, the CMake package
#   qvr         the command and its manual page (the command links libqvr statically)
# each with its copyright file and changelog under /usr/share/doc/<package>/.
#
# The libraries go where the configured install prefix puts them (GNUInstallDirs): a build
# configured with -DCMAKE_INSTALL_PREFIX=/usr on Debian puts them in lib/<multiarch>, which is where
# a package must have them; scripts/ci_packages.sh builds so.

set(QVR_DEB_MAINTAINER "qvr developers <qvr-devel@example.org>" CACHE STRING
  "Maintainer of the Debian packages (name <address>)")
set(QVR_DEB_SOURCE qvr)
set(QVR_DEB_REVISION 1)
set(QVR_DEB_VERSION ${PROJECT_VERSION}-${QVR_DEB_REVISION})
set(QVR_DEB_RUNTIME libqvr${QVR_SOVERSION})

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${QVR_DEB_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QVR_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${QVR_DEB_SOURCE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file, so that programs built against libqvr0 depend on this version or a later one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)

# Description: the synopsis, then the extended text, lines under 80 characters and an empty line
# between paragraphs; cpack leads each line with the blank and turns an empty one into " .". No
# semicolons: CMake would take them for list separators on the way to the control file.
string(CONCAT QVR_DEB_ABOUT
  "qvr compresses one file into one compressed file and restores it byte for\n"
  "byte. Each position of a block is coded as a literal or as a reference to an\n"
  "earlier phrase of the same context. A classifier picks one of 24 content\n"
  "types, and executables, audio and bitmaps pass through a reversible filter\n"
  "first.\n"
  "\n")
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "file compressor with per-context phrase coding - shared library\n" "${QVR_DEB_ABOUT}"
  "This package holds the shared library, libqvr.so.${QVR_SOVERSION}.")
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
  "file compressor with per-context phrase coding - development files\n" "${QVR_DEB_ABOUT}"
  "This package holds what building a program against libqvr takes: the\n"
  "header qvr.h, the static library, the pkg-config file and the CMake package.")
string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
  "file compressor with per-context phrase coding - command line\n" "${QVR_DEB_ABOUT}"
  "This package holds the qvr command and its manual page.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QVR_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The dynamic linker's cache is brought up to date by dpkg's ldconfig trigger, which this package
# activates, rather than by ldconfig in maintainer scripts.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqvr-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QVR_DEB_RUNTIME} (= ${QVR_DEB_VERSION})")
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME qvr)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)

# A package built from a tree configured for another prefix still installs under /usr, but with
# the libraries where that prefix had them; cpack says so.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  set(QVR_DEB_LIBDIR_NOTE "the libraries go to /usr/${CMAKE_INSTALL_LIBDIR}, not /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}: configure with -DCMAKE_INSTALL_PREFIX=/usr to package them where Debian has them")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/cpack_options.cmake.in
  ${PROJECT_BINARY_DIR}/qvr_cpack_options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/qvr_cpack_options.cmake)

# What Debian's policy asks of each package beyond its files: the copyright file, a changelog and
# the manual page compressed with gzip -9n (no name or time stamp inside, so the bytes do not vary
# from build to build). These rules are left out of a plain `cmake --install`
# (EXCLUDE_FROM_ALL); cpack installs them with their component.
find_program(QVR_GZIP gzip)
if(NOT QVR_GZIP)
  message(STATUS "gzip not found: the Debian packages cannot be made")
  return()
endif()
string(TIMESTAMP QVR_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(QVR_DEB_DIR ${PROJECT_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${QVR_DEB_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${QVR_DEB_DIR}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${QVR_DEB_DIR}/changelog.Debian.gz ${QVR_DEB_DIR}/qvr.1.gz
  COMMAND ${QVR_GZIP} -9n -c ${QVR_DEB_DIR}/changelog.Debian > ${QVR_DEB_DIR}/changelog.Debian.gz
  COMMAND ${QVR_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/man/qvr.1 > ${QVR_DEB_DIR}/qvr.1.gz
  DEPENDS ${QVR_DEB_DIR}/changelog.Debian ${PROJECT_SOURCE_DIR}/man/qvr.1 VERBATIM)
add_custom_target(qvr_debian_files ALL DEPENDS ${QVR_DEB_DIR}/changelog.Debian.gz ${QVR_DEB_DIR}/qvr.1.gz)
foreach(component IN ITEMS runtime dev tool)
  string(TOUPPER ${component} upper)
  install(FILES ${QVR_DEB_DIR}/copyright ${QVR_DEB_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${QVR_DEB_DIR}/qvr.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool EXCLUDE_FROM_ALL)
