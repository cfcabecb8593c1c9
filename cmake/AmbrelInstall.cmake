# Install rules: the programs, the user tools when they are built, the event segment's header with its pkg-config file, the
# manual pages, and the files that run ambreld as a systemd service. Tests, benchmarks and the simulated device are never
# installed. Included by the top-level CMakeLists.txt after every module and tool is defined.
#
# Layout (relative to the prefix, GNUInstallDirs): sbin/ambreld, bin/ambrelmon and bin/ambrel-*, include/ambrel/,
# <libdir>/pkgconfig/, share/man/, share/doc/ambrel/, lib/systemd/system/, lib/tmpfiles.d/, lib/sysusers.d/ (systemd reads
# the last three under /usr and /usr/local alike), and the option file in <sysconfdir>/ambrel/: /etc/ambrel for the
# prefix /usr, <prefix>/etc/ambrel otherwise.

set(AMBREL_DIST_DIR ${PROJECT_SOURCE_DIR}/daemon/dist)
set(AMBREL_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "Directory of the systemd unit, relative to the prefix")
set(AMBREL_TMPFILESDIR lib/tmpfiles.d CACHE STRING "Directory of the tmpfiles.d entry, relative to the prefix")
set(AMBREL_SYSUSERSDIR lib/sysusers.d CACHE STRING "Directory of the sysusers.d entry, relative to the prefix")

install(TARGETS ambreld DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS ambrelmon DESTINATION ${CMAKE_INSTALL_BINDIR})

# The user tools and their manual pages, from their own folders, once they exist.
foreach(tool ltcdump ltcgen)
  set(program ambrel-${tool})
  if(TARGET ${program})
    install(TARGETS ${program} DESTINATION ${CMAKE_INSTALL_BINDIR})
    if(EXISTS ${PROJECT_SOURCE_DIR}/tools/${tool}/${program}.1)
      install(FILES ${PROJECT_SOURCE_DIR}/tools/${tool}/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/events/ltc_events.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ambrel)

# ambreld(8) takes in the chrony reference-clock section when daemon/refclock-manual.txt exists; until then the page keeps
# its own short section between the two marker lines.
set(ambreld_page ${PROJECT_SOURCE_DIR}/daemon/ambreld.8)
set(refclock_section ${PROJECT_SOURCE_DIR}/daemon/refclock-manual.txt)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ambreld_page})
file(READ ${ambreld_page} page)
if(EXISTS ${refclock_section})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${refclock_section})
  file(READ ${refclock_section} section)
  string(FIND "${page}" ".\\\" refclock section begin\n" begin)
  string(FIND "${page}" ".\\\" refclock section end\n" end)
  if(begin EQUAL -1 OR end LESS begin)
    message(FATAL_ERROR "daemon/ambreld.8 has lost the marker lines of its refclock section")
  endif()
  string(SUBSTRING "${page}" 0 ${begin} head)
  string(SUBSTRING "${page}" ${end} -1 tail)
  set(page "${head}${section}${tail}")
endif()
set(page_out ${PROJECT_BINARY_DIR}/man/ambreld.8)
if(EXISTS ${page_out})
  file(READ ${page_out} written)
endif()
if(NOT EXISTS ${page_out} OR NOT written STREQUAL page)
  file(WRITE ${page_out} "${page}")
endif()
install(FILES ${page_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/monitor/ambrelmon.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES ${AMBREL_DIST_DIR}/ambrel-tmpfiles.conf DESTINATION ${AMBREL_TMPFILESDIR} RENAME ambrel.conf)
install(FILES ${AMBREL_DIST_DIR}/ambrel-sysusers.conf DESTINATION ${AMBREL_SYSUSERSDIR} RENAME ambrel.conf)

# Files whose text names installed paths (the unit's ExecStart, the pkg-config prefix) and the option file, whose place
# depends on the prefix, are made when installing, for the prefix actually installed to: a Debian package built from a
# tree configured for /usr/local still names /usr and /etc.
configure_file(${CMAKE_CURRENT_LIST_DIR}/AmbrelInstallTime.cmake.in ${PROJECT_BINARY_DIR}/AmbrelInstallTime.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/AmbrelInstallTime.cmake)

# The event channel's client library for other programs, once it exists: call this from the top-level CMakeLists.txt after
# this file is included, naming its library targets (shared with a SONAME, and static), its installed headers, its
# pkg-config template (placeholders @prefix@, @exec_prefix@, @libdir@, @includedir@, @PROJECT_VERSION@) and its manual pages.
function(ambrel_install_client_library)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PKGCONFIG" "TARGETS;HEADERS;MANPAGES")
  install(TARGETS ${arg_TARGETS}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${arg_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ambrel)
  foreach(page IN LISTS arg_MANPAGES)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  if(arg_PKGCONFIG)
    get_filename_component(name ${arg_PKGCONFIG} NAME)
    string(REGEX REPLACE "\\.in$" "" name ${name})
    install(CODE "ambrel_install_configured(\"${arg_PKGCONFIG}\" \"\${AMBREL_PKGCONFIGDIR}\" \"${name}\")")
  endif()
endfunction()
