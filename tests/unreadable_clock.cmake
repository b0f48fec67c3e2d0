# Runs the command KIVGEN with its clock pinned by FAKETIME one second
# before 1970, where std::time gives -1, the value that also stands for a
# clock that cannot be read: the run must say so, exit 1 and touch no file,
# neither an existing kiv.in0 nor a directory without one. Each run is
# killed, and the test fails, when it takes longer than RUN_SECONDS.
if(NOT FAKETIME)
  message("SKIPPED: faketime not found (Debian: faketime)")
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/timed_run.cmake)

set(old_content "a kiv.in0 that this run must leave as it is\n")
foreach(case IN ITEMS empty old)
  set(directory "${RUN_DIR}/${case}")
  file(REMOVE_RECURSE "${directory}")
  file(MAKE_DIRECTORY "${directory}")
  if(case STREQUAL "old")
    file(WRITE "${directory}/kiv.in0" "${old_content}")
  endif()
  # faketime reads a stamp in the local time zone.
  timed_run_under_faketime("${directory}" "${CMAKE_COMMAND}" -E env TZ=UTC "${FAKETIME}" -f
    "1969-12-31 23:59:59" ${KIVGEN})
  if(run_status MATCHES "timeout")
    message(FATAL_ERROR "${case}: the run hung: killed after ${RUN_SECONDS} s")
  endif()
  if(NOT run_status EQUAL 1 OR NOT run_out STREQUAL ""
      OR NOT run_err STREQUAL "kivgen: kiv.in0: cannot read the clock\n")
    message(FATAL_ERROR "${case}: expected status 1, no output and the one line "
      "\"kivgen: kiv.in0: cannot read the clock\" on stderr; "
      "found status ${run_status}, stdout \"${run_out}\", stderr \"${run_err}\"")
  endif()
  file(GLOB left RELATIVE "${directory}" "${directory}/*" "${directory}/.*")
  if(case STREQUAL "empty" AND NOT left STREQUAL "")
    message(FATAL_ERROR "empty: the run left ${left} in its directory")
  endif()
  if(case STREQUAL "old")
    if(NOT left STREQUAL "kiv.in0")
      message(FATAL_ERROR "old: the directory holds ${left}, not kiv.in0 alone")
    endif()
    file(READ "${directory}/kiv.in0" content)
    if(NOT content STREQUAL old_content)
      message(FATAL_ERROR "old: the run changed kiv.in0 to \"${content}\"")
    endif()
  endif()
endforeach()
