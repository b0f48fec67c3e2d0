# kivgen_static: the tool linked fully static, for the tarball, which is to
# run on any Linux of its processor, whatever C library it has, or none.
# KIVGEN_STATIC_LINK names the kind: static-pie where the target's C
# library has its start file for it (rcrt1.o), else static. The .deb keeps
# the dynamic kivgen, as Debian wants. Left empty, as in the builds that
# make no package, there is no such target: -static cannot be combined
# with the sanitizers.
set(KIVGEN_STATIC_LINK "" CACHE STRING "How the tarball's kivgen is linked: static-pie, static, or empty for no tarball")
set_property(CACHE KIVGEN_STATIC_LINK PROPERTY STRINGS "" static-pie static)
if(KIVGEN_STATIC_LINK STREQUAL "")
  return()
elseif(NOT KIVGEN_STATIC_LINK MATCHES "^(static-pie|static)$")
  message(FATAL_ERROR "KIVGEN_STATIC_LINK is '${KIVGEN_STATIC_LINK}', not static-pie, static or empty")
endif()

add_executable(kivgen_static src/main.cpp)
target_link_libraries(kivgen_static PRIVATE kivgen_core)
target_compile_options(kivgen_static PRIVATE ${tool_compile_options})
target_link_options(kivgen_static PRIVATE ${tool_link_options} -${KIVGEN_STATIC_LINK})
# The same name as the dynamic one, in a folder of its own.
set_target_properties(kivgen_static PROPERTIES OUTPUT_NAME kivgen
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/static)
# CMake would put its own -pie (or -no-pie) after the options above, and the
# last word wins: -static-pie would become a dynamic PIE. So the target has
# no position-independence of CMake's; static-pie compiles with -fPIE here.
set_property(TARGET kivgen_static PROPERTY POSITION_INDEPENDENT_CODE)
if(KIVGEN_STATIC_LINK STREQUAL "static-pie")
  target_compile_options(kivgen_static PRIVATE -fPIE)
endif()
# Whatever the flags did, a binary with a program interpreter or a needed
# library, or without the hardening its options ask for, stops the build.
add_custom_command(TARGET kivgen_static POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DTOOL=$<TARGET_FILE:kivgen_static>
    -DKIND=${KIVGEN_STATIC_LINK} "-DLINK_OPTIONS=${tool_link_options}"
    "-DCOMPILE_OPTIONS=${tool_compile_options}" -P ${CMAKE_CURRENT_LIST_DIR}/static_check.cmake
  VERBATIM)
install(TARGETS kivgen_static RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT static EXCLUDE_FROM_ALL)
