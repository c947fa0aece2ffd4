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
endif()
foreach(pair "UNIT_DIR;/lib/systemd/system" "SYSUSERS_DIR;/usr/lib/sysusers.d"
             "TMPFILES_DIR;/usr/lib/tmpfiles.d")
  list(GET pair 0 name)
  list(GET pair 1 fallback)
  if(NOT VARENTA_PC_${name})
    set(VARENTA_PC_${name} ${fallback})
  endif()
  set(VARENTA_${name} ${VARENTA_PC_${name}} CACHE PATH "systemd's ${name}")
endforeach()

set(VARENTA_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${VARENTA_PACKAGE_NAME})
set(VARENTA_COPYRIGHT "2009-2026 Kestrane LLC" CACHE STRING "Copyright years and holder")
set(VARENTA_UNIT_FILE ${CMAKE_SOURCE_DIR}/service/varentasvc.service)
set(staging ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS varentash RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET varentad)
  install(TARGETS varentad RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()

# The unit makes the runtime directory itself when it says RuntimeDirectory=;
# otherwise (or with no unit) a tmpfiles entry makes it at boot.
set(VARENTA_TMPFILES_RUNTIME "d /run/varenta 0755 root root -")
set(VARENTA_HAVE_UNIT OFF)
if(TARGET varentad AND EXISTS ${VARENTA_UNIT_FILE})
  set(VARENTA_HAVE_UNIT ON)
  install(FILES ${VARENTA_UNIT_FILE} DESTINATION ${VARENTA_UNIT_DIR})
  file(STRINGS ${VARENTA_UNIT_FILE} runtime_lines REGEX "^RuntimeDirectory=")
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
