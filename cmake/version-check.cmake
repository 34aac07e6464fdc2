# The texts that carry the version but are not generated from PROJECT_VERSION: the Debian
# changelog's top entry (a new version needs a new entry, which only a person can write) and the
# man pages' title lines and --version items, and the package file the README and the Makefile
# name. A configure with a version they do not carry stops here and names the file, so that no
# package or page goes out with another version than the programs print.
string(REPLACE "." "\\." ws_version_pattern ${PROJECT_VERSION})
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog ws_changelog_top LIMIT_COUNT 1)
if(NOT ws_changelog_top MATCHES "^ws-save-tools \\(${ws_version_pattern}-[0-9]+\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: its top entry is not for version "
                      "${PROJECT_VERSION} (CMakeLists.txt): ${ws_changelog_top}")
endif()
# The user's changelog has a section for the version, "## VERSION - YYYY-MM-DD", dated as the
# Debian changelog's top entry: the release notes of `make release` are that section.
file(STRINGS ${CMAKE_SOURCE_DIR}/CHANGELOG.md ws_changelog_section
     REGEX "^## ${ws_version_pattern} - [0-9]+-[0-9]+-[0-9]+$")
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog ws_changelog_trailer REGEX "^ -- "
     LIMIT_COUNT 1)
string(REGEX MATCH "[0-9]+ [A-Z][a-z][a-z] [0-9]+" ws_debian_day "${ws_changelog_trailer}")
if(ws_changelog_section STREQUAL "")
  message(FATAL_ERROR "CHANGELOG.md has no section \"## ${PROJECT_VERSION} - YYYY-MM-DD\" for "
                      "version ${PROJECT_VERSION} (CMakeLists.txt)")
endif()
string(REGEX REPLACE "^.* - " "" ws_changelog_date "${ws_changelog_section}")
string(REPLACE "-" ";" ws_date_parts "${ws_changelog_date}")
list(GET ws_date_parts 0 ws_year)
list(GET ws_date_parts 1 ws_month)
list(GET ws_date_parts 2 ws_day)
math(EXPR ws_month_index "${ws_month} - 1")
set(ws_month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET ws_month_names ${ws_month_index} ws_month_name)
math(EXPR ws_day "${ws_day}")
if(NOT ws_debian_day MATCHES "^0?${ws_day} ${ws_month_name} ${ws_year}$")
  message(FATAL_ERROR "CHANGELOG.md dates version ${PROJECT_VERSION} ${ws_changelog_date}, the "
                      "top entry of packaging/debian/changelog ${ws_debian_day}: give both one date")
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
# The README's and the Makefile's install lines name the package file, its version in it: a
# version that moved on without them would have a user type the name of a file `make deb` no
# longer makes.
foreach(text README.md Makefile)
  file(STRINGS ${CMAKE_SOURCE_DIR}/${text} ws_deb_lines REGEX "ws-save-tools_[^ ]*_amd64\\.deb")
  foreach(line IN LISTS ws_deb_lines)
    string(REGEX MATCHALL "ws-save-tools_[^ _]*_amd64\\.deb" ws_deb_names "${line}")
    foreach(name IN LISTS ws_deb_names)
      if(NOT name MATCHES "^ws-save-tools_${ws_version_pattern}-[0-9]+_amd64\\.deb$")
        message(FATAL_ERROR "${text}: ${name} is not the package of version ${PROJECT_VERSION} "
                            "(CMakeLists.txt)")
      endif()
    endforeach()
  endforeach()
endforeach()
