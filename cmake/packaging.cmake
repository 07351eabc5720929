# Installing the client (component "client": the binary, the systemd unit,
# the README and a sample configuration) and packaging it as a .deb. Tests,
# the test server and the benchmarks are never installed.
include(GNUInstallDirs)

pkg_get_variable(KESTRUNE_SYSTEMD_DEFAULT_DIR systemd systemdsystemunitdir)
if(NOT KESTRUNE_SYSTEMD_DEFAULT_DIR)
  set(KESTRUNE_SYSTEMD_DEFAULT_DIR /lib/systemd/system)
endif()
set(KESTRUNE_SYSTEMD_UNIT_DIR ${KESTRUNE_SYSTEMD_DEFAULT_DIR}
    CACHE PATH "Directory of systemd system units")

install(TARGETS kestrune-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)

# The unit names the binary and the documentation where this installation
# puts them, which is only known when it runs (`cmake --install --prefix`,
# cpack). Each run writes its own copy, so parallel installs do not mix.
install(CODE "
  cmake_path(SET bin NORMALIZE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kestrune-client\")
  cmake_path(SET doc NORMALIZE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/kestrune-client.service\" unit)
  string(REPLACE \"/usr/bin/kestrune-client\" \"\${bin}\" unit \"\${unit}\")
  string(REPLACE \"/usr/share/doc/kestrune-client\" \"\${doc}\" unit \"\${unit}\")
  string(RANDOM LENGTH 12 run)
  set(out \"${CMAKE_BINARY_DIR}/packaging/\${run}/kestrune-client.service\")
  file(WRITE \"\${out}\" \"\${unit}\")
  file(INSTALL DESTINATION \"${KESTRUNE_SYSTEMD_UNIT_DIR}\" TYPE FILE FILES \"\${out}\")
  file(REMOVE_RECURSE \"${CMAKE_BINARY_DIR}/packaging/\${run}\")
  " COMPONENT client)
install(FILES README.md packaging/config.json.example packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT client)

# The manual page and the Debian changelog, compressed as Debian ships them
# (gzip -9n: no name or time stamp inside, so the bytes are reproducible).
set(KESTRUNE_DOC_OUT ${CMAKE_BINARY_DIR}/doc)
set(KESTRUNE_DOCS)
foreach(pair "packaging/kestrune-client.1:kestrune-client.1.gz"
             "packaging/debian/changelog:changelog.Debian.gz")
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 src)
  list(GET pair 1 out)
  add_custom_command(OUTPUT ${KESTRUNE_DOC_OUT}/${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRUNE_DOC_OUT}
    COMMAND sh -c "gzip -9nc '${CMAKE_SOURCE_DIR}/${src}' >'${KESTRUNE_DOC_OUT}/${out}'"
    DEPENDS ${CMAKE_SOURCE_DIR}/${src} VERBATIM)
  list(APPEND KESTRUNE_DOCS ${KESTRUNE_DOC_OUT}/${out})
endforeach()
add_custom_target(kestrune_docs ALL DEPENDS ${KESTRUNE_DOCS})
install(FILES ${KESTRUNE_DOC_OUT}/kestrune-client.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT client)
install(FILES ${KESTRUNE_DOC_OUT}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT client)
# Each override carries its reason in the file.
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME kestrune-client COMPONENT client)

# Installing and packaging take what was built: the release build makes only
# the client and its documents, not everything else the tree can build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune-client)
set(CPACK_PACKAGE_CONTACT "kestrune-client maintainers <maintainers@kestrune.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reverse-tunnel client with a local web console")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Keeps a control connection to a kestrune tunnel server and makes TCP, UDP and\n"
  "web services of this machine or its local network reachable through it.\n"
  "Runs as a hardened systemd service; its console listens on 127.0.0.1:7600.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian revision of the package; its changelog is packaging/debian/changelog.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# A cross build names its architecture in the toolchain file; a native one
# asks dpkg.
if(KESTRUNE_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KESTRUNE_DEB_ARCH})
endif()
# Depends is computed from the binary's libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# TLS to the server trusts the system's roots unless told otherwise.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
