# Run by `cmake --install`: the menu entry names the program where this install put it, so that
# it starts the same file wherever the prefix is (the per-user prefix is rarely on PATH).
set(ORVELLE_INSTALLED_PROGRAM "${CMAKE_INSTALL_PREFIX}/${ORVELLE_INSTALL_BINDIR}/orvelle")
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${ORVELLE_INSTALL_DATADIR}/applications/com.getorvelle.app.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${ORVELLE_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
