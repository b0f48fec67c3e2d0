# Runs the command KIVGEN in a new empty RUN_DIR, then the command CHECKER
# there. Either may start with an emulator; each is killed, and the test
# fails, when it runs longer than RUN_SECONDS.
file(REMOVE_RECURSE "${RUN_DIR}")
file(MAKE_DIRECTORY "${RUN_DIR}")

execute_process(COMMAND ${KIVGEN} ignored arguments
  WORKING_DIRECTORY "${RUN_DIR}" TIMEOUT ${RUN_SECONDS}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status MATCHES "timeout")
  message(FATAL_ERROR "kivgen hung: killed after ${RUN_SECONDS} s")
endif()
if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "kivgen: status ${status}, stdout \"${out}\", stderr \"${err}\"")
endif()

execute_process(COMMAND ${CHECKER}
  WORKING_DIRECTORY "${RUN_DIR}" TIMEOUT ${RUN_SECONDS}
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(status MATCHES "timeout")
  message(FATAL_ERROR "the checker hung: killed after ${RUN_SECONDS} s")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the file kivgen wrote is not well-formed: ${err}")
endif()
