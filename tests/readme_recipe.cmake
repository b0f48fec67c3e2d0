# Runs the README's commands for writing the file of a given second again,
# exactly as the README shows them, in the directory of a first run whose
# clock lags the file system's by a second, under a time zone other than
# UTC: the twin they write must hold the same bytes.
# KIVGEN is the command that runs the tool, an emulator first if any; the
# commands find it on PATH as "kivgen". Each command is killed after
# RUN_SECONDS.
if(NOT FAKETIME)
  message("SKIPPED: faketime not found (Debian: faketime)")
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/timed_run.cmake)

# The indented lines of the README's section.
set(heading "## Writing the file of a given second again")
file(STRINGS "${README}" readme_lines)
set(in_section OFF)
set(recipe "")
foreach(line IN LISTS readme_lines)
  if(line STREQUAL heading)
    set(in_section ON)
  elseif(line MATCHES "^## ")
    set(in_section OFF)
  elseif(in_section AND line MATCHES "^    (.*)")
    string(APPEND recipe "${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(recipe STREQUAL "")
  message(FATAL_ERROR "the README has no commands under \"${heading}\"")
endif()

set(bin "${RUN_DIR}/bin")
file(REMOVE_RECURSE "${RUN_DIR}")
file(MAKE_DIRECTORY "${bin}")
set(words "")
foreach(word IN LISTS KIVGEN)
  string(APPEND words " \"${word}\"")
endforeach()
file(WRITE "${bin}/kivgen" "#!/bin/sh\nexec${words} \"$@\"\n")
file(CHMOD "${bin}/kivgen" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The commands run twice, as a user may run them again where a twin already
# is, and must write it again both times.
function(run_recipe_and_compare)
  run_quietly_under_faketime("${original}" "${CMAKE_COMMAND}" -E env "PATH=${bin}:$ENV{PATH}"
    TZ=JST-9 sh -c "${recipe}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files
    "${original}/kiv.in0" "${original}/again/kiv.in0" RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "the README's commands wrote another file:\n${recipe}")
  endif()
endfunction()

# The first run's clock lags the file system's by a second: the file system
# stamps the write with the next second, as it does now and then when the
# clock that seeds a run has not yet moved on with the finer one. The
# file's time must give the second of its bytes all the same.
set(original "${RUN_DIR}/original")
file(MAKE_DIRECTORY "${original}")
run_quietly_under_faketime("${original}" "${FAKETIME}" -f -1 ${KIVGEN})
run_recipe_and_compare()
run_recipe_and_compare()
