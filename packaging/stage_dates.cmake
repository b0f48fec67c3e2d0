# Runs inside cpack once the files of a package are in its staging folder,
# before they are archived: every file and folder gets the date of the
# source (KIVGEN_SOURCE_DATE_EPOCH) in place of the time it was built or
# copied, so that two builds archive the same times.
find_program(touch_program touch REQUIRED)
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
list(APPEND staged "${CPACK_TEMPORARY_DIRECTORY}")
execute_process(COMMAND ${touch_program} --no-dereference --date=@${CPACK_KIVGEN_SOURCE_DATE_EPOCH} ${staged}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not date the staged files in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
