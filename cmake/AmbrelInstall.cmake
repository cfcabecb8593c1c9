# Install rules: the programs, the user tools when they are built, the client library with its headers, pkg-config file and
# Python module, the manual pages, and the files that run ambreld as a systemd service. Tests, benchmarks, examples and the
# simulated device are never installed. Included by the top-level CMakeLists.txt after every module and tool is defined.
#
# Layout (relative to the prefix, GNUInstallDirs): sbin/ambreld, bin/ambrelmon and bin/ambrel-*, <libdir>/libambrel.so.1
# with its links and <libdir>/libambrel.a, include/ambrel/, <libdir>/pkgconfig/ambrel.pc, share/man/, share/doc/ambrel/,
# lib/systemd/system/ (with the drop-in chrony.service.d/ambrel.conf), lib/tmpfiles.d/, lib/sysusers.d/ (systemd reads the
# last three under /usr and /usr/local alike), chrony's reference-clock line in <sysconfdir>/chrony/conf.d/ambrel.conf, the
# option file in <sysconfdir>/ambrel/ (/etc/ambrel for the prefix /usr, <prefix>/etc/ambrel otherwise), and the Python
# module ambrel in the directory of AMBREL_PYTHONDIR below.

set(AMBREL_DIST_DIR ${PROJECT_SOURCE_DIR}/daemon/dist)
set(AMBREL_SYSTEMD_UNITDIR lib/systemd/system CACHE STRING "Directory of the systemd unit, relative to the prefix")
set(AMBREL_TMPFILESDIR lib/tmpfiles.d CACHE STRING "Directory of the tmpfiles.d entry, relative to the prefix")
set(AMBREL_SYSUSERSDIR lib/sysusers.d CACHE STRING "Directory of the sysusers.d entry, relative to the prefix")
set(AMBREL_PYTHONDIR "" CACHE STRING
    "Directory that receives the Python module ambrel, relative to the prefix; empty: where the system's python3 looks")

# Where the system's python3 looks for modules under a prefix other than /usr: Debian's python3.X reads
# <prefix>/lib/python3.X/dist-packages for /usr/local. The prefix /usr has Debian's lib/python3/dist-packages, read by
# every python3 version (the install-time script chooses between the two once the prefix is known).
set(AMBREL_PYTHON_PREFIX_DIR lib/python3/dist-packages)
find_program(AMBREL_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(AMBREL_SYSTEM_PYTHON3)
  execute_process(COMMAND ${AMBREL_SYSTEM_PYTHON3} -c "import sys; print('%d.%d' % sys.version_info[:2])"
                  OUTPUT_VARIABLE python_version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE python_result)
  if(python_result EQUAL 0 AND python_version MATCHES "^3\\.[0-9]+$")
    set(AMBREL_PYTHON_PREFIX_DIR lib/python${python_version}/dist-packages)
  endif()
endif()

# Installs the gzip-compressed copy of source (made in the build tree's gz/ whenever source changes) into destination.
find_program(AMBREL_GZIP gzip REQUIRED)
function(ambrel_install_gzipped source destination)
  get_filename_component(name ${source} NAME)
  set(out ${PROJECT_BINARY_DIR}/gz/${name}.gz)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -DIN=${source} -DOUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/AmbrelGzip.cmake
                     DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/AmbrelGzip.cmake
                     COMMENT "Compressing ${name}" VERBATIM)
  add_custom_target(gzip_${name} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${destination})
endfunction()

# Manual pages are installed compressed, as Debian policy asks (man reads them either way), in the section their name ends in.
function(ambrel_install_manpage page)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  ambrel_install_gzipped(${page} ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

install(TARGETS ambreld DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS ambrelmon DESTINATION ${CMAKE_INSTALL_BINDIR})

# The user tools and their manual pages, from their own folders.
foreach(tool ltcdump ltcgen)
  install(TARGETS ambrel-${tool} DESTINATION ${CMAKE_INSTALL_BINDIR})
  ambrel_install_manpage(${PROJECT_SOURCE_DIR}/tools/${tool}/ambrel-${tool}.1)
endforeach()

ambrel_install_manpage(${PROJECT_SOURCE_DIR}/daemon/ambreld.8)
ambrel_install_manpage(${PROJECT_SOURCE_DIR}/monitor/ambrelmon.1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES ${AMBREL_DIST_DIR}/ambrel-tmpfiles.conf DESTINATION ${AMBREL_TMPFILESDIR} RENAME ambrel.conf)
# The drop-in of chrony.service that lets the service's user send to chronyd's reference-clock socket.
install(FILES ${AMBREL_DIST_DIR}/chrony-ambrel-socket.conf DESTINATION ${AMBREL_SYSTEMD_UNITDIR}/chrony.service.d
        RENAME ambrel.conf)
install(FILES ${AMBREL_DIST_DIR}/ambrel-sysusers.conf DESTINATION ${AMBREL_SYSUSERSDIR} RENAME ambrel.conf)

# Files whose text names installed paths (the unit's ExecStart, the pkg-config prefix) and the option file, whose place
# depends on the prefix, are made when installing, for the prefix actually installed to: a Debian package built from a
# tree configured for /usr/local still names /usr and /etc.
configure_file(${CMAKE_CURRENT_LIST_DIR}/AmbrelInstallTime.cmake.in ${PROJECT_BINARY_DIR}/AmbrelInstallTime.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/AmbrelInstallTime.cmake)

# The event channel's client library for other programs: its library targets (shared with a SONAME, and static), its
# headers (installed in include/ambrel), its pkg-config template (placeholders @prefix@, @exec_prefix@, @libdir@,
# @includedir@, and @version@, the shared library's VERSION), its manual pages and its Python package's directory.
function(ambrel_install_client_library)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PKGCONFIG;PYTHON" "TARGETS;HEADERS;MANPAGES")
  # Shared libraries are not executable (Debian policy 8.1); the SONAME link and the development link come along.
  install(TARGETS ${arg_TARGETS}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # A plain install onto the running system tells the dynamic linker about the new library. A stripped install (as the
  # package's) strips the static library's debug information too, which install(TARGETS) leaves in.
  install(CODE "ambrel_refresh_linker_cache()")
  foreach(target IN LISTS arg_TARGETS)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL STATIC_LIBRARY)
      install(CODE "ambrel_strip_debug(\"\${AMBREL_LIBDIR}/$<TARGET_FILE_NAME:${target}>\")")
    endif()
  endforeach()
  install(FILES ${arg_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ambrel)
  foreach(page IN LISTS arg_MANPAGES)
    ambrel_install_manpage(${page})
  endforeach()
  if(arg_PKGCONFIG)
    set(version "")
    foreach(target IN LISTS arg_TARGETS)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL SHARED_LIBRARY)
        get_target_property(version ${target} VERSION)
      endif()
    endforeach()
    get_filename_component(name ${arg_PKGCONFIG} NAME)
    string(REGEX REPLACE "\\.in$" "" name ${name})
    install(CODE
      "ambrel_install_configured(\"${arg_PKGCONFIG}\" \"\${AMBREL_PKGCONFIGDIR}\" \"${name}\" version \"${version}\")")
  endif()
  if(arg_PYTHON)
    install(CODE "ambrel_install_python_package(\"${arg_PYTHON}\")")
  endif()
endfunction()

set(client_dir ${PROJECT_SOURCE_DIR}/events)
ambrel_install_client_library(
  TARGETS ambrel ambrel_static
  HEADERS ${client_dir}/ltc_client.h ${client_dir}/ltc_events.h ${client_dir}/ltc_health.h
          ${PROJECT_SOURCE_DIR}/timecode/timecode_rates.h
  PKGCONFIG ${client_dir}/ambrel.pc.in
  MANPAGES ${client_dir}/ltc_client.3
  PYTHON ${client_dir}/python/ambrel)
