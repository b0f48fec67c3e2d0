# Checks that the Windows program TOOL reads the clock through the C
# runtime's 64-bit call: of the runtime's clock calls, its import table, as
# OBJDUMP shows it, names _time64 alone. _time32 is the 32-bit call, and so
# is time in the 32-bit runtime. Nor may it import any other of the
# runtime's calls that take or give a time in seconds with 32 bits, such
# as _futime and _utime, which set a file's time: the 32-bit runtime's
# unsuffixed names, and those ending in 32 (or 32i64).
if(NOT EXISTS "${OBJDUMP}")
  message(FATAL_ERROR "objdump for the target was not found (Debian: binutils-mingw-w64)")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${TOOL} TIMEOUT 60
  RESULT_VARIABLE status OUTPUT_VARIABLE dump ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${TOOL} failed (${status}): ${errors}")
endif()

# One imported function a line: a tab, its address, a tab, its hint and its
# name.
string(REGEX MATCHALL "\n\t[0-9a-f]+\t *[0-9]+ +[A-Za-z0-9_@]+" imports "${dump}")
set(clock_imports "")
set(narrow_time_imports "")
foreach(import IN LISTS imports)
  string(REGEX REPLACE ".* " "" name "${import}")
  if(name MATCHES "^_?time(32|64)?$")
    list(APPEND clock_imports ${name})
  endif()
  if(name MATCHES
      "^_?w?(time|ftime|futime|utime|ctime|gmtime|localtime|mktime|mkgmtime|difftime|f?stat|findfirst|findnext)(32)?(i64)?$")
    list(APPEND narrow_time_imports ${name})
  endif()
endforeach()
if(NOT narrow_time_imports STREQUAL "")
  message(FATAL_ERROR "${TOOL} imports runtime calls whose times may have 32 bits: "
    "${narrow_time_imports}")
endif()
if(NOT clock_imports STREQUAL "_time64")
  list(LENGTH imports import_count)
  message(FATAL_ERROR "${TOOL} should read the clock with _time64 alone; of its ${import_count} "
    "imported functions, the clock calls are: ${clock_imports}")
endif()
message(STATUS "${TOOL} reads the clock with _time64, and imports no call with a 32-bit time")
