# The Debian package "ambrel", built by CPack (`cpack -G DEB` in the build tree) from the install rules, always for the
# prefix /usr: the programs, manual pages, the systemd unit with its tmpfiles.d and sysusers.d entries, the option file
# /etc/ambrel/ambreld.conf and chrony's reference-clock line /etc/chrony/conf.d/ambrel.conf as conffiles, a drop-in of
# chrony.service that gives that socket to the service's group, and the client library (shared and static, headers,
# pkg-config file) with its Python module. Its maintainer scripts (daemon/dist/debian) create the user and the key file,
# reload systemd where it runs, restart a running chronyd that lacks the reference-clock socket, and byte-compile the
# Python module where python3 is installed.
#
# One package, not a split into ambrel, libambrel1, libambrel-dev and python3-ambrel: a reader of the segment only works
# on the machine where the daemon publishes, so every user of the library or the module installs the daemon anyway, and
# the library's files are small.
set(AMBREL_PACKAGE_MAINTAINER "ambrel maintainers <maintainers@ambrel.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ambrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${AMBREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SMPTE LTC timecode service: ALSA capture daemon and shared-memory publisher")
# The long description in lines of Debian's usual width.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "ambreld reads SMPTE linear timecode (LTC) from an ALSA capture device,\n"
    "decodes every frame and publishes it, stamped with its arrival time, into\n"
    "a System V shared-memory segment that local programs read. It runs as a\n"
    "systemd service under its own user. ambrelmon shows the timecode on a\n"
    "console. Other programs read it through the client library libambrel\n"
    "(ltc_client.h, pkg-config name ambrel) or its Python module ambrel.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays in the build tree; the package carries stripped programs.
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${AMBREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies from dpkg-shlibdeps; passwd makes the user where systemd-sysusers is missing. The Python
# module needs python3 (any version), which the daemon does not: a suggestion only.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "alsa-utils, chrony, python3")
# The shlibs file for libambrel.so.1, so that packages of programs linked with it depend on this version or a later one
# (the library keeps its ABI within the SONAME).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# The package's change log, as Debian keeps one for every package: one entry for this version. AMBREL_RELEASE_DATE is the
# release's date, moved on with the version.
set(AMBREL_RELEASE_DATE "Thu, 17 Dec 2026 00:00:00 +0000")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian CONTENT
"ambrel (${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}. The README describes what it does and how to run it.

 -- ${AMBREL_PACKAGE_MAINTAINER}  ${AMBREL_RELEASE_DATE}
")
ambrel_install_gzipped(${PROJECT_BINARY_DIR}/debian/changelog.Debian ${CMAKE_INSTALL_DOCDIR})

# The package's copyright file, in Debian's machine-readable format, with the licence text of LICENSE after its copyright
# line (continuation lines start with a space, blank ones become " ."). Installed with the documentation, so that
# `cmake --install` and the package hold the same files.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
set(license_text "")
set(license_started FALSE)
foreach(line IN LISTS license_lines)
  if(line MATCHES "^Copyright")
    set(license_started TRUE)
    continue()
  endif()
  if(NOT license_started OR (line STREQUAL "" AND license_text STREQUAL ""))
    continue()
  endif()
  if(line STREQUAL "")
    string(APPEND license_text " .\n")
  else()
    string(APPEND license_text " ${line}\n")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/debian/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ambrel
Upstream-Contact: ${AMBREL_PACKAGE_MAINTAINER}

Files: *
Copyright: the ambrel authors
License: MIT

License: MIT
${license_text}")
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "/etc/ambrel/ambreld.conf\n/etc/chrony/conf.d/ambrel.conf\n")
# dpkg runs ldconfig once after the packages of a run are unpacked, as for every package with a shared library (CPack
# only adds its own ldconfig calls when the package has no maintainer scripts of its own).
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/conffiles
    ${PROJECT_BINARY_DIR}/debian/triggers
    ${AMBREL_DIST_DIR}/debian/postinst
    ${AMBREL_DIST_DIR}/debian/prerm
    ${AMBREL_DIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
