# Checks that the date the build dates its files with (source_date_epoch in
# BUILD_DIR, which packaging/source_date.cmake writes) is the committer time
# of the source's last commit, as git tells it now.
#
#   cmake -DGIT=... -DSOURCE_DIR=... -DBUILD_DIR=... -P source_date_check.cmake
execute_process(COMMAND "${GIT}" log -1 --format=%ct WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE status OUTPUT_VARIABLE commit_time ERROR_VARIABLE error
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "git cannot tell the last commit's time (status ${status}): ${error}")
endif()
file(READ "${BUILD_DIR}/source_date_epoch" build_time)
string(STRIP "${build_time}" build_time)
if(NOT build_time STREQUAL commit_time)
  message(FATAL_ERROR "the build dates its files ${build_time}, the last commit is of ${commit_time}: "
    "configure again after a commit, or see packaging/source_date.cmake")
endif()
message(STATUS "the build dates its files with the last commit's time, ${commit_time}")
