# Fails unless the program TOOL is linked fully static as KIND says:
# no program interpreter (INTERP) and no needed library (NEEDED), and a
# position-independent file (DYN) for static-pie, a fixed one (EXEC) for
# static. READELF is the target's readelf.
if(NOT READELF)
  message(FATAL_ERROR "no readelf for the target, so ${TOOL} cannot be checked to be static")
endif()
foreach(what -l -d -h)
  execute_process(COMMAND ${READELF} ${what} --wide ${TOOL}
    RESULT_VARIABLE status OUTPUT_VARIABLE out${what} ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} ${what} ${TOOL}: ${err}")
  endif()
endforeach()
if(out-l MATCHES "INTERP")
  message(FATAL_ERROR "${TOOL} is to be static, and has a program interpreter:\n${out-l}")
endif()
if(out-d MATCHES "\\(NEEDED\\)")
  message(FATAL_ERROR "${TOOL} is to be static, and needs libraries:\n${out-d}")
endif()
if(KIND STREQUAL "static-pie")
  set(type DYN)
else()
  set(type EXEC)
endif()
if(NOT out-h MATCHES "Type: +${type} ")
  message(FATAL_ERROR "${TOOL} is to be linked ${KIND}, so of type ${type}:\n${out-h}")
endif()
message(STATUS "${TOOL}: linked ${KIND}, no INTERP, no NEEDED")
