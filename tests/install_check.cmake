# Installs the CONFIG build of BUILD_DIR into a new PREFIX, checks that the
# manual page is there, and runs the installed tool through its installed
# path in a new empty RUN_DIR: it must exit 0, print nothing and leave one
# well-formed file, which the command CHECKER checks. LAUNCHER, which may be
# empty, goes before the tool: a file-size limit, an emulator. Each run is
# killed, and the test fails, when it takes longer than RUN_SECONDS.
include(${CMAKE_CURRENT_LIST_DIR}/timed_run.cmake)

file(REMOVE_RECURSE "${PREFIX}" "${RUN_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --config "${CONFIG}" --prefix "${PREFIX}"
  TIMEOUT ${RUN_SECONDS} RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

set(man_page "${PREFIX}/share/man/man1/kivgen.1")
if(NOT EXISTS "${man_page}")
  message(FATAL_ERROR "not installed: ${man_page}")
endif()

file(MAKE_DIRECTORY "${RUN_DIR}")
run_quietly("${RUN_DIR}" ${LAUNCHER} "${PREFIX}/bin/${TOOL_NAME}")
run_quietly("${RUN_DIR}" ${CHECKER})
