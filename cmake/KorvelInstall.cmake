# Installing on Linux, laid out as a Debian package expects: the executables under libexec/korvelvpn (the launcher
# on the PATH in bin), each bundle's Info.json and resources under share/korvelvpn/<executable>, the tunnel core
# under lib/korvelvpn/korvelvpn-tunnel (platform/bundle finds all of them from the executable's path), the tunnel
# host's systemd unit, the activation script the application runs through pkexec, and its polkit action.
# The build tree keeps its bundle layout.

# The package installs under /usr, and the application's path of the activation script is made from the prefix,
# so a copy built for the machine (scripts/run --system) names the script the package installs.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(KORVEL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "systemd system unit folder, relative to the prefix")
# polkit reads actions only from /usr/share/polkit-1/actions, whatever the prefix (relative under /usr, so that a
# package can hold it).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_polkit_actions "share/polkit-1/actions")
else()
  set(_polkit_actions "/usr/share/polkit-1/actions")
endif()
set(KORVEL_POLKIT_ACTIONS_DIR "${_polkit_actions}" CACHE STRING "polkit action folder")

# Bundle::bundleOfExecutable relies on these three names.
set(KORVEL_INSTALL_EXEC_DIR "${CMAKE_INSTALL_LIBEXECDIR}/korvelvpn")
set(KORVEL_INSTALL_DATA_DIR "share/korvelvpn")
set(KORVEL_INSTALL_CORE_DIR "lib/korvelvpn/korvelvpn-tunnel")

set(KORVEL_TUNNEL_HOST_PATH "${CMAKE_INSTALL_PREFIX}/${KORVEL_INSTALL_EXEC_DIR}/korvelvpn-tunnel")
set(KORVEL_ACTIVATE_PATH "${CMAKE_INSTALL_PREFIX}/${KORVEL_INSTALL_EXEC_DIR}/korvelvpn-activate")

configure_file(${CMAKE_SOURCE_DIR}/dist/linux/korvelvpn-tunnel.service.in
               ${CMAKE_BINARY_DIR}/dist/korvelvpn-tunnel.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/dist/linux/com.korvel.vpn.desktop.in ${CMAKE_BINARY_DIR}/dist/com.korvel.vpn.desktop
               @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/dist/linux/com.korvel.vpn.activate.policy.in
               ${CMAKE_BINARY_DIR}/dist/com.korvel.vpn.activate.policy @ONLY)

install(TARGETS korvelvpn korvelvpn-tunnel RUNTIME DESTINATION ${KORVEL_INSTALL_EXEC_DIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/dist/linux/korvelvpn-activate DESTINATION ${KORVEL_INSTALL_EXEC_DIR})
file(CREATE_LINK ../${KORVEL_INSTALL_EXEC_DIR}/korvelvpn ${CMAKE_BINARY_DIR}/dist/korvelvpn SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/dist/korvelvpn DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${KORVEL_BUNDLE}/Info.json DESTINATION ${KORVEL_INSTALL_DATA_DIR}/korvelvpn)
install(DIRECTORY ${KORVEL_BUNDLE}/Resources DESTINATION ${KORVEL_INSTALL_DATA_DIR}/korvelvpn
        PATTERN LICENSE EXCLUDE)
install(FILES ${KORVEL_EXT_BUNDLE}/Info.json DESTINATION ${KORVEL_INSTALL_DATA_DIR}/korvelvpn-tunnel)
install(DIRECTORY ${KORVEL_EXT_BUNDLE}/Resources DESTINATION ${KORVEL_INSTALL_DATA_DIR}/korvelvpn-tunnel)
# The core is loaded, not run, and its manifest pins the stripped file the build made: installed as a file, so
# install/strip leaves it alone (a second strip with dh_strip's options would change nothing either).
install(FILES ${KORVEL_EXT_BUNDLE}/Frameworks/KorvelWireGuardCore.framework/KorvelWireGuardCore
        DESTINATION ${KORVEL_INSTALL_CORE_DIR}/KorvelWireGuardCore.framework
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(FILES ${CMAKE_BINARY_DIR}/dist/korvelvpn-tunnel.service DESTINATION ${KORVEL_SYSTEMD_UNIT_DIR})
install(FILES ${CMAKE_BINARY_DIR}/dist/com.korvel.vpn.activate.policy DESTINATION ${KORVEL_POLKIT_ACTIONS_DIR})
# The desktop's launcher entry and the brand mark as its icon.
install(FILES ${CMAKE_BINARY_DIR}/dist/com.korvel.vpn.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/app/Resources/brand/KorvelBrandMark.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME com.korvel.vpn.svg)
# What software centres list, linked to the launcher entry.
install(FILES ${CMAKE_SOURCE_DIR}/dist/linux/com.korvel.vpn.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The manual pages korvelvpn(1) and korvelvpn-tunnel(8), compressed as Debian keeps them.
find_program(KORVEL_GZIP gzip)
foreach(page korvelvpn.1 korvelvpn-tunnel.8)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  if(KORVEL_GZIP)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/dist/${page}.gz
      COMMAND ${KORVEL_GZIP} -9nc ${CMAKE_SOURCE_DIR}/dist/linux/man/${page} > ${CMAKE_BINARY_DIR}/dist/${page}.gz
      DEPENDS ${CMAKE_SOURCE_DIR}/dist/linux/man/${page} VERBATIM)
    list(APPEND _korvel_manual_pages ${CMAKE_BINARY_DIR}/dist/${page}.gz)
    install(FILES ${CMAKE_BINARY_DIR}/dist/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  else()
    install(FILES ${CMAKE_SOURCE_DIR}/dist/linux/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endif()
endforeach()
if(_korvel_manual_pages)
  add_custom_target(korvel_manual_pages ALL DEPENDS ${_korvel_manual_pages})
endif()

# The installer in the application runs the installed script; the definition stays off the shared
# precompiled header.
set_source_files_properties(${CMAKE_SOURCE_DIR}/app/shell/TunnelServiceActivation.cpp PROPERTIES
                            SKIP_PRECOMPILE_HEADERS ON
                            COMPILE_DEFINITIONS "KORVEL_ACTIVATE_SCRIPT_PATH=\"${KORVEL_ACTIVATE_PATH}\"")

include(${CMAKE_CURRENT_LIST_DIR}/KorvelPackage.cmake)
