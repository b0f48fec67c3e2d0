# Runs the command KIVGEN with its clock pinned by FAKETIME, in new empty
# directories under RUN_DIR, checks each file with the command CHECKER and
# compares it with its pinned file in DATA_DIR, and checks that the file's
# modification time, read here outside faketime, is in the pinned second.
# Each run is killed, and the test fails, when it takes longer than
# RUN_SECONDS.
#
# A server or a service of wine started under a pinned clock never ends and
# can hang the runs: a Windows program runs on the server, and with the
# services, that the fixture kivgen_wine_server started with the real clock.
if(NOT FAKETIME)
  message("SKIPPED: faketime not found (Debian: faketime)")
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/timed_run.cmake)

# Runs KIVGEN in a new DIRECTORY with the clock pinned at STAMP (UTC).
# faketime reads a stamp in the local time zone. NO_FAKE_STAT keeps it from
# faking the times that stat gives, by which wine decides to set up its
# prefix again.
function(run_kivgen_at directory stamp)
  file(REMOVE_RECURSE "${directory}")
  file(MAKE_DIRECTORY "${directory}")
  run_quietly_under_faketime("${directory}" "${CMAKE_COMMAND}" -E env TZ=UTC NO_FAKE_STAT=1
    "${FAKETIME}" -f "${stamp}" ${KIVGEN})
endfunction()

# Each clock, its seconds since 1970, and the pinned file of its seed, the
# seconds modulo 2^32; bit 31 of a seed never shows, so 2^31 gives the file
# of 0.
set(clocks
  "1970-01-01 00:00:01=1=seed-1.in0"
  "2038-01-19 03:14:07=2147483647=seed-2147483647.in0"
  "2038-01-19 03:14:08=2147483648=seed-0.in0"
  "2106-02-07 06:28:15=4294967295=seed-2147483647.in0"
  "2106-02-07 06:28:16=4294967296=seed-0.in0"
  "2106-02-07 06:28:21=4294967301=seed-5.in0")

foreach(clock IN LISTS clocks)
  string(REPLACE "=" ";" clock "${clock}")
  list(GET clock 0 stamp)
  list(GET clock 1 seconds)
  list(GET clock 2 pinned)
  run_kivgen_at("${RUN_DIR}/clock" "${stamp}")
  run_quietly("${RUN_DIR}/clock" ${CHECKER})
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
    "${RUN_DIR}/clock/kiv.in0" "${DATA_DIR}/${pinned}" RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "at ${stamp}: kiv.in0 is not ${DATA_DIR}/${pinned}")
  endif()
  file(TIMESTAMP "${RUN_DIR}/clock/kiv.in0" modified "%s" UTC)
  if(NOT modified STREQUAL seconds)
    message(FATAL_ERROR "at ${stamp} (${seconds}): kiv.in0's modification time is ${modified}")
  endif()
endforeach()
