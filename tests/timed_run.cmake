# How the CTest scripts run their commands: each in a given directory,
# killed when it takes longer than RUN_SECONDS.

# timed_run(DIRECTORY COMMAND...): runs COMMAND in DIRECTORY, killed after
# RUN_SECONDS, and sets run_status, run_out and run_err in the caller.
function(timed_run directory)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${directory}" TIMEOUT ${RUN_SECONDS}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(run_status "${status}" PARENT_SCOPE)
  set(run_out "${out}" PARENT_SCOPE)
  set(run_err "${err}" PARENT_SCOPE)
endfunction()

# expect_quiet(COMMAND...): after timed_run of COMMAND, fails the test with
# what it did unless it exited 0 and printed nothing.
function(expect_quiet)
  if(run_status MATCHES "timeout")
    message(FATAL_ERROR "${ARGN} hung: killed after ${RUN_SECONDS} s")
  endif()
  if(NOT run_status EQUAL 0 OR NOT run_out STREQUAL "" OR NOT run_err STREQUAL "")
    message(FATAL_ERROR "${ARGN}: status ${run_status}, stdout \"${run_out}\", stderr \"${run_err}\"")
  endif()
endfunction()

# run_quietly(DIRECTORY COMMAND...): runs COMMAND in DIRECTORY, killed after
# RUN_SECONDS. It must exit 0 and print nothing; otherwise, or when it hangs,
# the test fails with what it did.
function(run_quietly directory)
  timed_run("${directory}" ${ARGN})
  expect_quiet(${ARGN})
endfunction()

# timed_run_under_faketime(DIRECTORY COMMAND...): timed_run for a COMMAND
# that starts faketime. faketime makes a semaphore and a shared memory
# object in /dev/shm named after its own process id, and gives up when one
# of them is there already: left by a faketime that was killed, met again
# once its id comes round. Another try runs under another id. A run killed
# here at RUN_SECONDS leaves such names too.
function(timed_run_under_faketime directory)
  foreach(attempt RANGE 1 3)
    timed_run("${directory}" ${ARGN})
    if(NOT run_err MATCHES "^faketime: (sem|shm)_open: File exists")
      break()
    endif()
  endforeach()
  set(run_status "${run_status}" PARENT_SCOPE)
  set(run_out "${run_out}" PARENT_SCOPE)
  set(run_err "${run_err}" PARENT_SCOPE)
endfunction()

# run_quietly_under_faketime(DIRECTORY COMMAND...): run_quietly for a
# COMMAND that starts faketime, tried again as timed_run_under_faketime.
function(run_quietly_under_faketime directory)
  timed_run_under_faketime("${directory}" ${ARGN})
  expect_quiet(${ARGN})
endfunction()
