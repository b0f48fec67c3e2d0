# run_quietly(DIRECTORY COMMAND...): runs COMMAND in DIRECTORY, killed after
# RUN_SECONDS. It must exit 0 and print nothing; otherwise, or when it hangs,
# the test fails with what it did.
function(run_quietly directory)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${directory}" TIMEOUT ${RUN_SECONDS}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status MATCHES "timeout")
    message(FATAL_ERROR "${ARGN} hung: killed after ${RUN_SECONDS} s")
  endif()
  if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
    message(FATAL_ERROR "${ARGN}: status ${status}, stdout \"${out}\", stderr \"${err}\"")
  endif()
endfunction()
