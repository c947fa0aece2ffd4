# CPack: on Linux the Debian package varenta-client, from the install rules
# of cmake/install.cmake; in the Windows build the zip of varentash.exe and
# its README.txt. scripts/package.sh builds both.
set(CPACK_PACKAGE_NAME ${VARENTA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrane LLC")
set(CPACK_PACKAGE_CONTACT ${VARENTA_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client of a USB over network system: shell and service")
set(CPACK_STRIP_FILES ON)
set(VARENTA_DIST_DIR ${CMAKE_BINARY_DIR}/dist CACHE PATH "Where CPack writes the packages")
set(CPACK_OUTPUT_FILE_PREFIX ${VARENTA_DIST_DIR})

if(WIN32)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/README.txt
    ${CMAKE_BINARY_DIR}/packaging/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS varentash RUNTIME DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${VARENTA_PACKAGE_NAME}-${PROJECT_VERSION}-win32)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VARENTA_WEB_ADDRESS})
# CPack puts the summary above this as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "The Varenta Client lets this machine use USB devices plugged into remote
USB servers as if they were plugged in here. varentash is its command-line
shell; varentad is the service that keeps the configuration, talks USB/IP
to the servers and attaches their devices through the kernel's vhci_hcd
driver. It runs as the systemd unit varentasvc.service; members of the
group varenta may change the configuration.")
# The libraries' packages are computed from the binaries (dpkg-shlibdeps);
# only what the maintainer scripts run is named here: adduser makes the
# group where systemd-sysusers is missing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser | systemd")
if(TARGET varentad)
  # Device names in the listing.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "usb.ids")
endif()

# The maintainer scripts, with the unit's parts when the unit is installed;
# prerm has nothing else to do.
set(scripts_dir ${CMAKE_BINARY_DIR}/packaging/debian)
set(scripts postinst postrm)
if(VARENTA_HAVE_UNIT)
  list(APPEND scripts prerm)
endif()
foreach(script ${scripts})
  string(TOUPPER ${script} upper)
  set(VARENTA_UNIT_${upper} "")
  if(VARENTA_HAVE_UNIT)
    file(READ ${CMAKE_SOURCE_DIR}/packaging/debian/unit.${script} VARENTA_UNIT_${upper})
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in ${scripts_dir}/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${scripts_dir}/${script})
endforeach()
if(TARGET varentad)
  # The administrator's configuration file: dpkg keeps their edits.
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/conffiles.in ${scripts_dir}/conffiles @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${scripts_dir}/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
