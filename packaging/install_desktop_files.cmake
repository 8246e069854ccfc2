# Runs at install time (cmake --install, DESTDIR installs and CPack alike): writes the desktop
# entry with the installed program's absolute path, and, for the package's own prefix, the links
# that make the entry, the icon and the program visible to the desktop and the shell.
set(root "$ENV{DESTDIR}")
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(MEWLARK_APP_PATH "${prefix}/${MEWLARK_BINDIR}/mewlark-app")
set(desktop_file "${root}${prefix}/${MEWLARK_DATADIR}/applications/mewlark.desktop")
configure_file("${MEWLARK_DESKTOP_TEMPLATE}" "${desktop_file}" @ONLY)
message(STATUS "Installing: ${desktop_file}")
# Listed with the installed files, as file(INSTALL) lists what it installs (under the prefix).
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${prefix}/${MEWLARK_DATADIR}/applications/mewlark.desktop")

if(prefix STREQUAL MEWLARK_PACKAGE_PREFIX AND root)
  foreach(link IN ITEMS
          "${MEWLARK_BINDIR}/mewlark-app"
          "${MEWLARK_DATADIR}/applications/mewlark.desktop"
          "${MEWLARK_DATADIR}/icons/hicolor/scalable/apps/mewlark.svg"
          ${MEWLARK_ICON_FILES})
    get_filename_component(folder "${root}/usr/${link}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(CREATE_LINK "${prefix}/${link}" "${root}/usr/${link}" SYMBOLIC)
    message(STATUS "Linking: /usr/${link} -> ${prefix}/${link}")
  endforeach()
endif()
