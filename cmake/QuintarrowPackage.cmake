# The Debian package that scripts/package builds (CPack's DEB generator): the installed tree
# under /usr, with its Depends computed from the binaries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quintarrow)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "Quintarrow maintainers <maintainers@users.noreply.c-seed-23881bdf.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share items to your other devices through a Quintarrow relay")
# The extended description; CPack puts the summary before it and marks the blank line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "quintarrow-share shares a link, HTML, plain text, an image, a file or the
desktop clipboard: it shows a small sheet with a preview, encrypts the item
with the pairing code and hands it to the user's relay.

quintarrow saves the configuration, receives shared items on this machine
(into the clipboard, as a systemd user unit) and runs a relay (a hardened
system unit), in memory or on Redis.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed with DESTDIR, so that what is written when installing (the units) names /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libsecret is loaded when the secret store is first used, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server, gnome-keyring")

# Debian's changelog and copyright, where every package has them.
set(QUINTARROW_DEBIAN_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
string(TIMESTAMP QUINTARROW_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(QUINTARROW_DEBIAN_DIR "${PROJECT_BINARY_DIR}/debian")
configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in"
               "${QUINTARROW_DEBIAN_DIR}/changelog.Debian" @ONLY)
install(CODE "
    execute_process(COMMAND gzip -9nc \"${QUINTARROW_DEBIAN_DIR}/changelog.Debian\"
                    OUTPUT_FILE \"${QUINTARROW_DEBIAN_DIR}/changelog.Debian.gz\"
                    RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR \"cannot compress the Debian changelog\")
    endif()
")
install(FILES "${QUINTARROW_DEBIAN_DIR}/changelog.Debian.gz"
              "${PROJECT_SOURCE_DIR}/packaging/debian/copyright"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/quintarrow")
include(CPack)
