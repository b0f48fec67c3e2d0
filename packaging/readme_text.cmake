# Writes README.md (IN) as the zip's README.txt (OUT): its pointers to
# files of the source turn into the names that the zip holds, and those
# to what the zip lacks (the contributors' notes, the man page) go. What
# is left pointing elsewhere stops the build, so that a new pointer in
# README.md gets its turn here.
file(READ "${IN}" text)
string(REGEX REPLACE "\\[docs/cleanup\\.md\\]\\(docs/cleanup\\.md(#[a-z-]+)?\\)" "cleanup.txt" text "${text}")
string(REPLACE "[LICENSE](LICENSE)" "LICENSE.txt" text "${text}")
string(REPLACE " Contributing: [CONTRIBUTING.md](CONTRIBUTING.md)." "" text "${text}")
string(REPLACE "kivgen(1)" "cleanup.txt" text "${text}")
string(REGEX MATCHALL "\\]\\([^)]*\\)|docs/[a-z]+\\.md|CONTRIBUTING\\.md|kivgen\\(1\\)" left "${text}")
if(left)
  message(FATAL_ERROR "README.md points to what the zip does not hold: ${left}; "
    "name its file in the zip in packaging/readme_text.cmake")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
