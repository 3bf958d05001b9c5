# Installing on Linux: the bundle tree as the build lays it out (run-time lookups use its relative paths), the
# tunnel host's systemd unit, the activation script the application runs through pkexec, and its polkit action.
include(GNUInstallDirs)

set(KORVEL_INSTALL_BUNDLE_DIR "lib/korvelvpn" CACHE STRING "Where the bundle tree goes, relative to the prefix")
set(KORVEL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "systemd system unit folder, relative to the prefix")
# polkit reads actions only from /usr/share/polkit-1/actions, whatever the prefix.
set(KORVEL_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions" CACHE STRING "polkit action folder")

set(KORVEL_INSTALLED_APP "${CMAKE_INSTALL_PREFIX}/${KORVEL_INSTALL_BUNDLE_DIR}/korvelVPN.app")
set(KORVEL_TUNNEL_HOST_PATH
    "${KORVEL_INSTALLED_APP}/Contents/Library/SystemExtensions/com.korvel.vpn.macos.tunnel.systemextension/Contents/MacOS/korvelvpn-tunnel")
set(KORVEL_ACTIVATE_PATH "${CMAKE_INSTALL_FULL_LIBEXECDIR}/korvelvpn/korvelvpn-activate")

configure_file(${CMAKE_SOURCE_DIR}/dist/linux/korvelvpn-tunnel.service.in
               ${CMAKE_BINARY_DIR}/dist/korvelvpn-tunnel.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/dist/linux/com.korvel.vpn.desktop.in ${CMAKE_BINARY_DIR}/dist/com.korvel.vpn.desktop
               @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/dist/linux/com.korvel.vpn.activate.policy.in
               ${CMAKE_BINARY_DIR}/dist/com.korvel.vpn.activate.policy @ONLY)

install(DIRECTORY ${CMAKE_BINARY_DIR}/bundle/korvelVPN.app DESTINATION ${KORVEL_INSTALL_BUNDLE_DIR}
        USE_SOURCE_PERMISSIONS)
install(FILES ${CMAKE_BINARY_DIR}/dist/korvelvpn-tunnel.service DESTINATION ${KORVEL_SYSTEMD_UNIT_DIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/dist/linux/korvelvpn-activate DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/korvelvpn)
install(FILES ${CMAKE_BINARY_DIR}/dist/com.korvel.vpn.activate.policy DESTINATION ${KORVEL_POLKIT_ACTIONS_DIR})
# The desktop's launcher entry and the brand mark as its icon.
install(FILES ${CMAKE_BINARY_DIR}/dist/com.korvel.vpn.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/app/Resources/brand/KorvelBrandMark.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME com.korvel.vpn.svg)
# The tray's mark in one colour, which the tray host paints in the panel's own.
install(FILES ${CMAKE_SOURCE_DIR}/dist/linux/korvelvpn-symbolic.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps)

# The installer in the application runs the installed script; the definition stays off the shared
# precompiled header.
set_source_files_properties(${CMAKE_SOURCE_DIR}/app/shell/TunnelServiceActivation.cpp PROPERTIES
                            SKIP_PRECOMPILE_HEADERS ON
                            COMPILE_DEFINITIONS "KORVEL_ACTIVATE_SCRIPT_PATH=\"${KORVEL_ACTIVATE_PATH}\"")
