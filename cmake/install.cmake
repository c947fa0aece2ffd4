# Where `cmake --install` and the Debian package put things: the usual
# GNUInstallDirs layout, and the directories systemd reads.
include(GNUInstallDirs)

# systemd's own directories, as its pkg-config file names them; without it,
# the places Debian's systemd reads.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(VARENTA_PC_UNIT_DIR systemd systemdsystemunitdir)
  pkg_get_variable(VARENTA_PC_SYSUSERS_DIR systemd sysusersdir)
  pkg_get_variable(VARENTA_PC_TMPFILES_DIR systemd tmpfilesdir)
  pkg_get_variable(VARENTA_PC_MODULES_LOAD_DIR systemd modulesloaddir)
endif()
foreach(pair "UNIT_DIR;/lib/systemd/system" "SYSUSERS_DIR;/usr/lib/sysusers.d"
             "TMPFILES_DIR;/usr/lib/tmpfiles.d" "MODULES_LOAD_DIR;/usr/lib/modules-load.d")
  list(GET pair 0 name)
  list(GET pair 1 fallback)
  if(NOT VARENTA_PC_${name})
    set(VARENTA_PC_${name} ${fallback})
  endif()
  set(VARENTA_${name} ${VARENTA_PC_${name}} CACHE PATH "systemd's ${name}")
endforeach()

set(VARENTA_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${VARENTA_PACKAGE_NAME})
set(VARENTA_COPYRIGHT "2009-2026 Kestrane LLC" CACHE STRING "Copyright years and holder")
set(VARENTA_UNIT_SOURCE ${CMAKE_SOURCE_DIR}/service/varentasvc.service.in)
set(staging ${CMAKE_BINARY_DIR}/packaging)
set(VARENTA_UNIT_FILE ${staging}/unit/varentasvc.service)

# `cmake --install` copies only what the build made: a build of some targets
# (./run.sh builds three) would leave the pages, the completion and the
# package documents missing. What is installed is built first.
set(installed_targets varentash package_docs completion)
if(TARGET varentad)
  list(APPEND installed_targets varentad)
endif()
if(VARENTA_HAVE_MAN)
  list(APPEND installed_targets man)
endif()
string(REPLACE ";" " " installed_list "${installed_targets}")
install(CODE "
  message(STATUS \"Building what is installed: ${installed_list}\")
  execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${CMAKE_BINARY_DIR}\"
                    --target ${installed_list}
                  RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    message(FATAL_ERROR \"the build of what is installed failed\")
  endif()")

install(TARGETS varentash RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET varentad)
  install(TARGETS varentad RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  # The commented example, which manages nothing until edited; the package
  # marks it a conffile, so an administrator's edits survive upgrades.
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/varentad.conf
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/varenta)
endif()

# The unit makes the runtime directory itself when it says RuntimeDirectory=;
# otherwise (or with no unit) a tmpfiles entry makes it at boot.
set(VARENTA_TMPFILES_RUNTIME "d /run/varenta 0755 root root -")
set(VARENTA_HAVE_UNIT OFF)
if(TARGET varentad AND EXISTS ${VARENTA_UNIT_SOURCE})
  set(VARENTA_HAVE_UNIT ON)
  # The unit runs the varentad this install puts in place, and reads the
  # configuration where this install puts it.
  set(VARENTA_SBIN ${CMAKE_INSTALL_FULL_SBINDIR})
  set(VARENTA_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/varenta)
  configure_file(${VARENTA_UNIT_SOURCE} ${VARENTA_UNIT_FILE} @ONLY)
  install(FILES ${VARENTA_UNIT_FILE} DESTINATION ${VARENTA_UNIT_DIR})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/modules-load.d/varenta.conf
    DESTINATION ${VARENTA_MODULES_LOAD_DIR})
  file(STRINGS ${VARENTA_UNIT_SOURCE} runtime_lines REGEX "^RuntimeDirectory=")
  if(runtime_lines)
    set(VARENTA_TMPFILES_RUNTIME "# /run/varenta: the unit's RuntimeDirectory= makes it.")
  endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/varenta-client.tmpfiles.in
  ${staging}/tmpfiles/${VARENTA_PACKAGE_NAME}.conf @ONLY)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/varenta-client.sysusers
  DESTINATION ${VARENTA_SYSUSERS_DIR} RENAME ${VARENTA_PACKAGE_NAME}.conf)
install(FILES ${staging}/tmpfiles/${VARENTA_PACKAGE_NAME}.conf DESTINATION ${VARENTA_TMPFILES_DIR})

if(VARENTA_HAVE_MAN)
  install(FILES ${VARENTA_MAN_DIR}/varentash.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  if(TARGET varentad)
    install(FILES ${VARENTA_MAN_DIR}/varentad.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  endif()
endif()
install(FILES ${VARENTA_COMPLETION}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The copyright file and the changelog, in Debian's forms.
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${staging}/doc/copyright @ONLY)
add_custom_command(OUTPUT ${staging}/doc/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog > ${staging}/doc/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the changelog")
add_custom_target(package_docs ALL DEPENDS ${staging}/doc/changelog.gz)
install(FILES ${staging}/doc/copyright ${staging}/doc/changelog.gz
  DESTINATION ${VARENTA_PACKAGE_DOC_DIR})
# The USB/IP server's side of TLS (README, "Encrypted USB/IP").
install(FILES ${CMAKE_SOURCE_DIR}/packaging/stunnel-usbip.conf
  DESTINATION ${VARENTA_PACKAGE_DOC_DIR}/examples)
