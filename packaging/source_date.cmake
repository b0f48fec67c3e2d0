# Sets KIVGEN_SOURCE_DATE_EPOCH, the seconds since 1970 that dated files
# carry: SOURCE_DATE_EPOCH where it is set, else the committer time of the
# last commit. It is also put into this configure run's SOURCE_DATE_EPOCH,
# which string(TIMESTAMP) follows.
find_package(Git QUIET)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(KIVGEN_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(source_date_origin "SOURCE_DATE_EPOCH")
else()
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
      RESULT_VARIABLE git_status OUTPUT_VARIABLE KIVGEN_SOURCE_DATE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # A commit changes the date: configure again after one.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --git-path logs/HEAD
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
      OUTPUT_VARIABLE head_log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(head_log)
      get_filename_component(head_log "${head_log}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
      if(EXISTS "${head_log}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${head_log}")
      endif()
    endif()
  endif()
  set(source_date_origin "the last commit")
  if(NOT GIT_FOUND OR NOT git_status EQUAL 0)
    # Outside a git clone, and without SOURCE_DATE_EPOCH: the build's own
    # time, and packages that differ from one build to the next.
    string(TIMESTAMP KIVGEN_SOURCE_DATE_EPOCH "%s" UTC)
    set(source_date_origin "this configure run (no SOURCE_DATE_EPOCH, no git history)")
  endif()
endif()
if(NOT KIVGEN_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not '${KIVGEN_SOURCE_DATE_EPOCH}'")
endif()
set(ENV{SOURCE_DATE_EPOCH} "${KIVGEN_SOURCE_DATE_EPOCH}")
string(TIMESTAMP source_date "%Y-%m-%d %H:%M:%S UTC" UTC)
message(STATUS "Dates from ${source_date_origin}: ${source_date}")
# The commit configured from, which the package step records beside the
# packages (sha256sums.cmake), so that release.sh gathers only those of the
# commit it releases; empty outside a git clone.
set(KIVGEN_SOURCE_COMMIT "")
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    RESULT_VARIABLE git_status OUTPUT_VARIABLE KIVGEN_SOURCE_COMMIT
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT git_status EQUAL 0)
    set(KIVGEN_SOURCE_COMMIT "")
  endif()
endif()
# What is dated at build time depends on this file, which changes only
# with the date.
file(CONFIGURE OUTPUT source_date_epoch CONTENT "${KIVGEN_SOURCE_DATE_EPOCH}\n")
