# Writes README.md (IN) as the README of a package (OUT): its pointers to
# files of the source turn into the names that the package holds, and those
# to what it lacks (the contributors' notes, and in a zip the man page) go.
# What is left pointing elsewhere stops the build, so that a new pointer in
# README.md gets its turn here. PACKAGE is the kind:
#   zip:     README.txt beside cleanup.txt and LICENSE.txt, with CR LF line
#            ends; every zip it names is ZIP_NAME, the zip that holds it;
#   tarball: README in share/doc/kivgen, beside cleanup.md and LICENSE,
#            and the man page installed with it.
file(READ "${IN}" text)
if(PACKAGE STREQUAL "zip")
  set(cleanup_name cleanup.txt)
  set(license_name LICENSE.txt)
  string(REPLACE "kivgen(1)" "cleanup.txt" text "${text}")
  string(REGEX REPLACE "kivgen-[0-9.]+-windows-[a-z0-9_]+\\.zip" "${ZIP_NAME}" text "${text}")
  set(pointers "\\]\\([^)]*\\)|docs/[a-z]+\\.md|CONTRIBUTING\\.md|kivgen\\(1\\)")
elseif(PACKAGE STREQUAL "tarball")
  set(cleanup_name cleanup.md)
  set(license_name LICENSE)
  set(pointers "\\]\\([^)]*\\)|docs/[a-z]+\\.md|CONTRIBUTING\\.md")
else()
  message(FATAL_ERROR "readme_text.cmake: PACKAGE is '${PACKAGE}', not zip or tarball")
endif()
string(REGEX REPLACE "\\[docs/cleanup\\.md\\]\\(docs/cleanup\\.md(#[a-z-]+)?\\)" "${cleanup_name}" text "${text}")
string(REPLACE "[LICENSE](LICENSE)" "${license_name}" text "${text}")
string(REPLACE " Contributing: [CONTRIBUTING.md](CONTRIBUTING.md)." "" text "${text}")
string(REGEX MATCHALL "${pointers}" left "${text}")
if(left)
  message(FATAL_ERROR "README.md points to what the ${PACKAGE} does not hold: ${left}; "
    "name its file in the package in packaging/readme_text.cmake")
endif()
if(PACKAGE STREQUAL "zip")
  # Its line ends turned as the zip's other texts are, from a file beside
  # OUT, so that OUT is written once.
  file(WRITE "${OUT}.lf" "${text}")
  set(IN "${OUT}.lf")
  include(${CMAKE_CURRENT_LIST_DIR}/crlf_text.cmake)
  file(REMOVE "${OUT}.lf")
else()
  file(WRITE "${OUT}" "${text}")
endif()
