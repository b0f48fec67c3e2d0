# Runs the command KIVGEN in a new empty RUN_DIR, then the command CHECKER
# there, which says what is wrong with the file, if anything. Either may
# start with an emulator; each is killed, and the test fails, when it runs
# longer than RUN_SECONDS.
include(${CMAKE_CURRENT_LIST_DIR}/timed_run.cmake)

file(REMOVE_RECURSE "${RUN_DIR}")
file(MAKE_DIRECTORY "${RUN_DIR}")
run_quietly("${RUN_DIR}" ${KIVGEN} ignored arguments)
run_quietly("${RUN_DIR}" ${CHECKER})
