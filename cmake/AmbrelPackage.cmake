# The Debian package "ambrel", built by CPack (`cpack -G DEB` in the build tree) from the install rules, always for the
# prefix /usr: the programs, manual pages, header, the systemd unit with its tmpfiles.d and sysusers.d entries, and the
# option file /etc/ambrel/ambreld.conf as a conffile. Its maintainer scripts (daemon/dist/debian) create the user and the
# key file and reload systemd where it runs.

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
    "console; ltc_events.h describes the segment for other readers.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debug information stays in the build tree; the package carries stripped programs.
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${AMBREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies from dpkg-shlibdeps; passwd makes the user where systemd-sysusers is missing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "alsa-utils, chrony")

file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "/etc/ambrel/ambreld.conf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/conffiles
    ${AMBREL_DIST_DIR}/debian/postinst
    ${AMBREL_DIST_DIR}/debian/prerm
    ${AMBREL_DIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
