# Runs inside cpack after each generator, before cpack copies the package
# it made into the package folder: SHA256SUMS there gets this package's
# line, in the form that sha256sum -c reads. The lines of earlier packages
# stay while their files are there, so that after DEB and TGZ it lists both.
# packaged-commit beside it names the commit they were made from.
if(NOT CPACK_PACKAGE_DIRECTORY)
  message(FATAL_ERROR "CPACK_PACKAGE_DIRECTORY is not set, so SHA256SUMS has no place")
endif()
set(sums_file "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS")
set(old_lines "")
if(EXISTS "${sums_file}")
  file(STRINGS "${sums_file}" old_lines)
endif()
set(new_names "")
set(lines "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  file(SHA256 "${package}" sum)
  list(APPEND new_names "${name}")
  list(APPEND lines "${sum}  ${name}")
endforeach()
foreach(line IN LISTS old_lines)
  if(line MATCHES "^[0-9a-f]+  (.+)$")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name IN_LIST new_names AND EXISTS "${CPACK_PACKAGE_DIRECTORY}/${name}")
      list(APPEND lines "${line}")
    endif()
  endif()
endforeach()
# Sorted, so that the file does not depend on which package came first.
list(SORT lines COMPARE STRING)
set(text "")
foreach(line IN LISTS lines)
  string(APPEND text "${line}\n")
endforeach()
file(WRITE "${sums_file}" "${text}")
# And the commit that these packages were made from (source_date.cmake).
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/packaged-commit" "${CPACK_KIVGEN_SOURCE_COMMIT}\n")
