# `cpack -G DEB` in a build folder makes the Debian package of the installed tree. Depends is measured from the
# binaries, the tunnel core among them (dpkg-shlibdeps), and completed with what they run or load without linking
# it: the Qt platform plugins, nft, polkit, pkexec and systemd.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvelvpn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR korvelVPN)
set(CPACK_PACKAGE_CONTACT "korvelVPN <support@korvelvpn.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client for the desktop")
# The synopsis comes from the summary; these lines are the extended description, one paragraph.
set(CPACK_PACKAGE_DESCRIPTION "A window and tray application that connects to the korvelVPN service, and the
packet-tunnel host it drives: a systemd service that verifies the signed tunnel
configuration and moves packets through a WireGuard tunnel. Activating the
service asks an administrator through polkit.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://korvelvpn.com/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, nftables, polkitd, pkexec, systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/dist/linux/debian/postinst ${CMAKE_SOURCE_DIR}/dist/linux/debian/prerm
    ${CMAKE_SOURCE_DIR}/dist/linux/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# install/strip strips the executables only; the core is installed as a file and keeps the build's stripping.
set(CPACK_STRIP_FILES ON)

# Debian's documentation of the package: the licences of the bundled artwork and a changelog.
set(KORVEL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/korvelvpn)
install(FILES ${CMAKE_SOURCE_DIR}/dist/linux/debian/copyright DESTINATION ${KORVEL_DOC_DIR})
if(KORVEL_GZIP)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/dist/changelog.gz
    COMMAND ${KORVEL_GZIP} -9nc ${CMAKE_SOURCE_DIR}/dist/linux/debian/changelog > ${CMAKE_BINARY_DIR}/dist/changelog.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/dist/linux/debian/changelog VERBATIM)
  add_custom_target(korvel_package_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/dist/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/dist/changelog.gz DESTINATION ${KORVEL_DOC_DIR})
endif()

include(CPack)
