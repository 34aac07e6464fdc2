# The texts that carry the version but are not generated from PROJECT_VERSION: the Debian
# changelog's top entry (a new version needs a new entry, which only a person can write) and the
# man pages' title lines and --version items. A configure with a version they do not carry stops
# here and names the file, so that no package or page goes out with another version than the
# programs print.
string(REPLACE "." "\\." ws_version_pattern ${PROJECT_VERSION})
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog ws_changelog_top LIMIT_COUNT 1)
if(NOT ws_changelog_top MATCHES "^ws-save-tools \\(${ws_version_pattern}-[0-9]+\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: its top entry is not for version "
                      "${PROJECT_VERSION} (CMakeLists.txt): ${ws_changelog_top}")
endif()
foreach(page IN LISTS WS_MAN_PAGES)
  set(path ${CMAKE_SOURCE_DIR}/docs/man/${page})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "docs/man/${page} is missing: every tool of WS_TOOLS has a man page")
  endif()
  file(STRINGS ${path} ws_title REGEX "^\\.TH " LIMIT_COUNT 1)
  file(STRINGS ${path} ws_version_item REGEX "version \\([0-9.]+\\)")
  if(NOT ws_title MATCHES "\"ws\\\\-save\\\\-tools ${ws_version_pattern}\""
     OR NOT ws_version_item MATCHES "version \\(${ws_version_pattern}\\)")
    message(FATAL_ERROR "docs/man/${page}: its title line or --version item does not give version "
                        "${PROJECT_VERSION} (CMakeLists.txt)")
  endif()
endforeach()
