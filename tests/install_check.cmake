# Installs BUILD_DIR into a new PREFIX and checks that the tool and its
# manual page are there, and that the page renders without warnings.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

set(man_page "${PREFIX}/share/man/man1/kivgen.1")
foreach(installed "${PREFIX}/bin/${TOOL_NAME}" "${man_page}")
  if(NOT EXISTS "${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

if(GROFF)
  execute_process(COMMAND "${GROFF}" -man -ww -z "${man_page}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
    message(FATAL_ERROR "groff: status ${status}: ${out}${err}")
  endif()
endif()
