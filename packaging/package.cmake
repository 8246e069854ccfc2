# `make package`: a Debian package of the install tree under /opt/mewlark (plus links in /usr for
# the program, the desktop entry and the icon). The dependencies are worked out from the shared
# libraries the programs load (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mewlark)
set(CPACK_PACKAGE_VENDOR "Zelkora")
set(CPACK_PACKAGE_CONTACT "Zelkora <mewlark@zelkora.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop companion bar for AI coding agents")
# One string: set() with several would join them as a list, with ";" where the lines meet.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "An always-on-top bar with a pixel cat that shows every live AI coding agent session (Claude\n"
       "Code, Codex CLI, Cursor, Gemini CLI, Aider), answers their permission requests and questions,\n"
       "jumps to a session's terminal and shows usage limits.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${MEWLARK_PACKAGE_PREFIX})
set(CPACK_PACKAGE_FILE_NAME mewlark_${PROJECT_VERSION}_amd64)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://mewlark.zelkora.com")
# Programs the app starts: tar unpacks signed updates, xdg-open opens links and folders, python3
# reads Claude Code's JSON in the status-line wrapper. libcurl is opened at the app's first HTTPS
# request rather than linked, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tar, xdg-utils, python3, libcurl4")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xwayland")
set(CPACK_STRIP_FILES ON)
include(CPack)
