# Runs inside cpack before each generator. cpack gives the staged
# folders fixed modes (CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS),
# but the outer members of a .deb (debian-binary, control.tar.gz,
# data.tar.gz) get the modes that the umask leaves, so another umask would
# give other bytes. The packages are made with umask 022, or not at all.
if(NOT CPACK_KIVGEN_HOST_UNIX)
  return()
endif()
execute_process(COMMAND sh -c umask
  OUTPUT_VARIABLE umask OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Cannot read the umask with sh -c umask (${status}), so the packages could differ from a build elsewhere")
endif()
if(NOT umask MATCHES "^0*22$")
  message(FATAL_ERROR "The umask is ${umask}, which would give the packages other modes and other bytes: "
    "make the packages with umask 022 (run umask 022 in the shell, then the workflow or cpack again)")
endif()
