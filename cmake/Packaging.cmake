# Installation layout and the Debian package.
#
#   cmake --install build/release [--prefix /usr/local]
#   cpack --config build/release/CPackConfig.cmake     # builds qz-tls-client_1.4.0_amd64.deb
include(GNUInstallDirs)

install(TARGETS qz_tls_client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/qz_tls_client.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# systemd reads units from both /usr/lib/systemd/system and /usr/local/lib/systemd/system, so the
# relative destination serves the package (prefix /usr) and a local install alike. The unit finds the
# binary through systemd's default PATH for the same reason.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/qz_tls_client@.service" DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/example.env DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
# Debian package names take no underscores.
set(CPACK_PACKAGE_NAME qz-tls-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qz_tls_client developers")
set(CPACK_PACKAGE_CONTACT "qz_tls_client developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay local plain TCP connections to a remote TLS server")
# dpkg shows the long description line by line as written here.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "qz_tls_client listens on a local address for plain TCP connections and\n"
  "relays each one, unchanged, over its own TLS connection to one configured\n"
  "server, which it identifies by a pinned certificate fingerprint or by the\n"
  "system's trust store. A systemd template unit runs one tunnel per\n"
  "environment file in /etc/qz_tls_client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package's directories are 0755 whatever the umask of the one who builds it.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageDirectoryModes.cmake)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "qz_tls_client developers")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# dpkg-shlibdeps derives the exact library dependencies with their minimum versions; without it the
# Debian 12 names of the libraries that the binary links are listed by hand.
find_program(QZ_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QZ_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libssl3, libfmt9, libspdlog1.10-fmt9, zlib1g")
endif()
include(CPack)
