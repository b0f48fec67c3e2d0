# Starts and stops the wine server of the build tree's prefix, around the
# tests that run programs under wine (CTest's fixture kivgen_wine_server),
# and around packaging/check_packages.sh's run of the zip's kivgen.exe.
#
#   with_wine.sh BUILD_DIR cmake -DACTION=start|stop
#     -DWINESERVER=... -DWINE=... -DPERSIST_SECONDS=N -DLOG_DIR=DIR -P wine_server.cmake
#
# A server that a program under wine starts for itself ends as soon as its
# last program has (Debian's wineserver runs with -p0), so each test would
# start wine afresh, with its background programs, and wait for their end:
# most of the 1.6 s that each test took. So one server stays up from the
# first of those tests to the last. It keeps running
# PERSIST_SECONDS after its last program, so that it ends by itself even
# when the clean-up never runs, as when CTest is killed.
#
# The first program on a new server also starts wine's own background
# programs, which keep that program's standard output and error for as long
# as the server lives, as the server keeps its own: CTest would wait for
# those to close. So the server and a first program start here, their
# output going to files in LOG_DIR, where wine's later errors land too.

# run_wine_step(NAME WHAT COMMAND...): runs COMMAND, its output going to
# LOG_DIR/NAME.log; fails, with that output, unless it exits 0.
function(run_wine_step name what)
  set(log "${LOG_DIR}/${name}.log")
  execute_process(COMMAND ${ARGN} TIMEOUT 240 RESULT_VARIABLE status
    INPUT_FILE /dev/null OUTPUT_FILE "${log}" ERROR_FILE "${log}")
  if(NOT status EQUAL 0)
    file(READ "${log}" output)
    message(FATAL_ERROR "wine: ${what} failed (status ${status}): ${ARGN}\n${output}")
  endif()
endfunction()

# A server of this prefix that is still running, left by the build's test
# listing or by a run cut off before its clean-up, would end on its own
# terms; it is stopped first. Stopping one when none runs fails, harmlessly.
function(stop_server)
  execute_process(COMMAND ${WINESERVER} -k TIMEOUT 60 RESULT_VARIABLE status
    OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${WINESERVER} -w TIMEOUT 60 RESULT_VARIABLE status
    OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "wine: the server of $ENV{WINEPREFIX} did not end (status ${status})")
  endif()
endfunction()

if(ACTION STREQUAL "start")
  file(MAKE_DIRECTORY "${LOG_DIR}")
  # The build's test listing sets the prefix up; without one, wine does it
  # here, with a server of its own, which ends with it.
  if(NOT IS_DIRECTORY "$ENV{WINEPREFIX}")
    run_wine_step(prefix "setting up the prefix" ${WINE} wineboot -i)
  endif()
  stop_server()
  run_wine_step(server "starting the server" ${WINESERVER} -p${PERSIST_SECONDS})
  # Sets the prefix up too, if it is new.
  run_wine_step(first-program "starting a first program" ${WINE} cmd /c exit 0)
elseif(ACTION STREQUAL "stop")
  stop_server()
else()
  message(FATAL_ERROR "ACTION must be start or stop, not \"${ACTION}\"")
endif()
