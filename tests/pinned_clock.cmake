# Runs the command KIVGEN with its clock pinned by FAKETIME, in new empty
# directories under RUN_DIR, and checks each file with the command CHECKER.
# Each run is killed, and the test fails, when it takes longer than
# RUN_SECONDS.
if(NOT FAKETIME)
  message("SKIPPED: faketime not found (Debian: faketime)")
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/run_quietly.cmake)

# Runs KIVGEN in a new DIRECTORY with the clock pinned at STAMP (UTC).
# faketime reads a stamp in the local time zone.
function(run_kivgen_at directory stamp)
  file(REMOVE_RECURSE "${directory}")
  file(MAKE_DIRECTORY "${directory}")
  run_quietly("${directory}" "${CMAKE_COMMAND}" -E env TZ=UTC "${FAKETIME}" -f "${stamp}" ${KIVGEN})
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
  run_kivgen_at("${RUN_DIR}/clock" "${stamp}")
  run_quietly("${RUN_DIR}/clock" ${CHECKER} ${seed})
endforeach()
