# What the package shows a user: the description dpkg and the software centres print, and the
# desktop entry the menus read. Run with -DBUILD_DIR=<build folder> -DTEMPLATE=<desktop entry
# template> -DWORK_DIR=<scratch folder>.
include("${BUILD_DIR}/CPackConfig.cmake")
if(CPACK_PACKAGE_DESCRIPTION MATCHES ";")
  message(FATAL_ERROR "the package description holds list separators:\n${CPACK_PACKAGE_DESCRIPTION}")
endif()
string(REPLACE "\n" "" joined "${CPACK_PACKAGE_DESCRIPTION}")
if(NOT joined MATCHES "^An always-on-top bar .* shows usage limits\\.$")
  message(FATAL_ERROR "unexpected package description:\n${CPACK_PACKAGE_DESCRIPTION}")
endif()

find_program(VALIDATE desktop-file-validate)
if(NOT VALIDATE)
  message(STATUS "desktop-file-validate is not installed; the desktop entry is not checked")
  return()
endif()
set(MEWLARK_APP_PATH /opt/mewlark/bin/mewlark-app)
configure_file("${TEMPLATE}" "${WORK_DIR}/mewlark.desktop" @ONLY)
execute_process(COMMAND "${VALIDATE}" "${WORK_DIR}/mewlark.desktop" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
# Hints count too: a second main category puts the entry into two menus.
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate: ${out}")
endif()
