# Runs last at install time (cmake --install, DESTDIR installs and CPack alike): lists every file
# this install put into the tree, so that the updater can later tell that the tree holds nothing
# but Mewlark's own files. Only what this install wrote is listed, never what the prefix held
# before (installed into a prefix shared with other software, the tree is then never swapped).
# The installed files are recorded under the prefix (a DESTDIR install writes them below DESTDIR).
set(tree "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/")
set(listed "")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  foreach(base IN ITEMS "${tree}" "${CMAKE_INSTALL_PREFIX}/")
    string(FIND "${file}" "${base}" at)
    if(at EQUAL 0)
      string(LENGTH "${base}" base_length)
      string(SUBSTRING "${file}" ${base_length} -1 relative)
      string(REGEX REPLACE "^(\\./)+" "" relative "${relative}")
      if(NOT relative STREQUAL ".mewlark-install-tree" AND NOT relative STREQUAL ".mewlark-install-manifest")
        list(APPEND listed "${relative}")
      endif()
      break()
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES listed)
list(SORT listed)
string(JOIN "\n" body ${listed})
file(WRITE "${tree}.mewlark-install-manifest"
     "# Every file Mewlark installed into this tree, one a line. Mewlark's updater replaces the tree only\n"
     "# while it holds nothing else.\n${body}\n")
message(STATUS "Installing: ${tree}.mewlark-install-manifest")
