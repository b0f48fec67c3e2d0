# Runs the command KIVGEN with its clock pinned by FAKETIME, in new empty
# directories under RUN_DIR, and checks each file with the command CHECKER.
# Each run is killed, and the test fails, when it takes longer than
# RUN_SECONDS.
if(NOT FAKETIME)
  message("SKIPPED: faketime not found (Debian: faketime)")
  return()
endif()

# Runs KIVGEN in a new DIRECTORY, with the clock pinned at STAMP (UTC) if
# one is given; it must exit 0 and print nothing. faketime reads a stamp in
# the local time zone.
function(run_kivgen directory stamp)
  file(REMOVE_RECURSE "${directory}")
  file(MAKE_DIRECTORY "${directory}")
  set(command ${KIVGEN})
  if(stamp)
    set(command "${CMAKE_COMMAND}" -E env TZ=UTC "${FAKETIME}" -f "${stamp}" ${KIVGEN})
  endif()
  execute_process(COMMAND ${command} WORKING_DIRECTORY "${directory}" TIMEOUT ${RUN_SECONDS}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status MATCHES "timeout")
    message(FATAL_ERROR "kivgen at \"${stamp}\" hung: killed after ${RUN_SECONDS} s")
  endif()
  if(NOT status EQUAL 0 OR NOT out STREQUAL "" OR NOT err STREQUAL "")
    message(FATAL_ERROR "kivgen at \"${stamp}\": status ${status}, stdout \"${out}\", stderr \"${err}\"")
  endif()
endfunction()

# Each clock and the seed it must give: the seconds since 1970 modulo 2^32.
set(clocks
  "1970-01-01 00:00:01=1"
  "2038-01-19 03:14:07=2147483647"
  "2038-01-19 03:14:08=2147483648"
  "2106-02-07 06:28:15=4294967295"
  "2106-02-07 06:28:16=0"
  "2106-02-07 06:28:21=5")
foreach(clock IN LISTS clocks)
  string(REPLACE "=" ";" clock "${clock}")
  list(GET clock 0 stamp)
  list(GET clock 1 seed)
  run_kivgen("${RUN_DIR}/clock" "${stamp}")
  execute_process(COMMAND ${CHECKER} ${seed} WORKING_DIRECTORY "${RUN_DIR}/clock"
    TIMEOUT ${RUN_SECONDS} RESULT_VARIABLE status ERROR_VARIABLE err)
  if(status MATCHES "timeout")
    message(FATAL_ERROR "clock ${stamp}: the checker hung: killed after ${RUN_SECONDS} s")
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "clock ${stamp}: ${err}")
  endif()
endforeach()
