# Runs the command KIVGEN with its clock pinned by FAKETIME, in new empty
# directories under RUN_DIR, checks each file with the command CHECKER and
# compares it with its pinned file in DATA_DIR, and checks that the file's
# modification time, read here outside faketime, is in the pinned second.
# Each run is killed, and the test fails, when it takes longer than
# RUN_SECONDS.
#
# For a Windows program under wine, WINESERVER is the command that runs
# wine's server for KIVGEN's prefix. A server or a service of wine started
# under a pinned clock never ends and can hang the runs, so the server is
# kept running, and the prefix's services started by a run of KIVGEN with
# the real clock, before the pinned runs; the server is ended after them.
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

function(check_pinned_runs)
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
endfunction()

if(NOT WINESERVER)
  check_pinned_runs()
  return()
endif()
file(REMOVE_RECURSE "${RUN_DIR}/warm-up")
file(MAKE_DIRECTORY "${RUN_DIR}/warm-up")

# Runs COMMAND in RUN_DIR/warm-up with its output in a file, not a pipe,
# as the server and the services go on in the background with the output
# they were given; sets run_status and run_log in the caller.
function(run_logged)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${RUN_DIR}/warm-up" TIMEOUT ${RUN_SECONDS}
    OUTPUT_FILE "${RUN_DIR}/wine.log" ERROR_FILE "${RUN_DIR}/wine.log" RESULT_VARIABLE status)
  file(READ "${RUN_DIR}/wine.log" log)
  set(run_status "${status}" PARENT_SCOPE)
  set(run_log "${log}" PARENT_SCOPE)
endfunction()

# A server left running, by a run killed at its bound say, may hold
# services started under a pinned clock.
run_logged(${WINESERVER} -k)
run_logged(${WINESERVER} -p)
if(NOT run_status EQUAL 0)
  message(FATAL_ERROR "${WINESERVER} -p: status ${run_status}: ${run_log}")
endif()
# A failure below ends the script at once: the server is ended first.
set(failure "")
run_logged(${KIVGEN})
if(NOT run_status EQUAL 0)
  set(failure "the run with the real clock failed: ${run_status}, ${run_log}")
else()
  # The script's own message(FATAL_ERROR) would skip the server's end: the
  # runs go in a child script whose failure is caught here.
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DFAKETIME=${FAKETIME}" "-DKIVGEN=${KIVGEN}"
      "-DCHECKER=${CHECKER}" "-DRUN_DIR=${RUN_DIR}" "-DDATA_DIR=${DATA_DIR}"
      "-DRUN_SECONDS=${RUN_SECONDS}" -P "${CMAKE_CURRENT_LIST_FILE}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    set(failure "${out}${err}")
  endif()
endif()
run_logged(${WINESERVER} -k)
if(NOT failure STREQUAL "")
  message(FATAL_ERROR "${failure}")
endif()
