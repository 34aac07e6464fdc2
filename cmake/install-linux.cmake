# `make install` and the Debian package (packaging/build-deb.sh) on Linux: the programs of
# WS_TOOLS, the man pages of WS_MAN_PAGES compressed as Debian wants them (gzip -9n: no name, no
# time stamp, so that two builds give the same bytes), the README, the changelog and the
# copyright. DESTDIR and
# CMAKE_INSTALL_PREFIX work as usual.

# The package is called ws-save-tools, not after the CMake project.
set(CMAKE_INSTALL_DOCDIR share/doc/ws-save-tools CACHE PATH "Documentation (DOCDIR)")
include(GNUInstallDirs)

install(TARGETS ${WS_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

find_program(WS_GZIP gzip REQUIRED)
set(ws_man_outputs "")
foreach(page IN LISTS WS_MAN_PAGES)
  set(source ${CMAKE_SOURCE_DIR}/docs/man/${page})
  set(copy ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${WS_GZIP} -9nf ${copy}
    DEPENDS ${source}
    COMMENT "Compressing the man page ${page}"
    VERBATIM)
  list(APPEND ws_man_outputs ${copy}.gz)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page})
  install(FILES ${copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${ws_man_outputs})

# The README as installed: its links to files of the source tree that are not installed with it
# (the Japanese README, the pictures, docs/) lose their targets (packaging/shipped-readme.py).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ws_readme ${CMAKE_BINARY_DIR}/doc/README.md)
add_custom_command(
  OUTPUT ${ws_readme}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/packaging/shipped-readme.py
          ${CMAKE_SOURCE_DIR}/README.md ${ws_readme}
  DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/shipped-readme.py
  COMMENT "The README without links to files it is not installed with"
  VERBATIM)
add_custom_target(shipped_readme ALL DEPENDS ${ws_readme})
install(FILES ${ws_readme} CHANGELOG.md packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
