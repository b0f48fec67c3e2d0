# Configures the project in SOURCE_DIR, without its tests, in new build
# trees under RUN_DIR with the generator GENERATOR (and MAKE_PROGRAM) and
# the compiler CXX, to check KIVGEN_RELEASE_OPTIMIZATION, the guard of the
# tool's -O level. With a single-config generator (MULTI_CONFIG OFF) it
# must read the flags of the build type chosen, and fail configuration
# whenever they, or the tool's own options, end in another level; with a
# multi-config generator it must refuse to configure. Each configuration is
# killed, and the test fails, when it takes longer than RUN_SECONDS.
include(${CMAKE_CURRENT_LIST_DIR}/timed_run.cmake)

# configure(NAME EXPECTED OPTION...): configures a new build tree NAME with
# OPTIONs; EXPECTED is "passes", or a regular expression that the error of
# a configuration that fails must match.
function(configure name expected)
  set(build "${RUN_DIR}/${name}")
  file(REMOVE_RECURSE "${build}")
  file(MAKE_DIRECTORY "${build}")
  set(generator_options -G "${GENERATOR}")
  if(MAKE_PROGRAM)
    list(APPEND generator_options "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
  endif()
  timed_run("${build}" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" ${generator_options}
    "-DCMAKE_CXX_COMPILER=${CXX}" -DBUILD_TESTING=OFF -DKIVGEN_RELEASE_OPTIMIZATION=-O3 ${ARGN})
  if(run_status MATCHES "timeout")
    message(FATAL_ERROR "${name}: configuring hung: killed after ${RUN_SECONDS} s")
  endif()
  if(expected STREQUAL "passes")
    if(NOT run_status EQUAL 0 OR NOT run_out MATCHES "The tool's Release build optimises with -O3")
      message(FATAL_ERROR "${name}: configuring failed or did not confirm -O3 (status "
        "${run_status}):\n${run_out}\n${run_err}")
    endif()
  elseif(run_status EQUAL 0)
    message(FATAL_ERROR "${name}: configuring passed, and the guard was to stop it:\n${run_out}")
  endif()
  # CMake wraps the lines of a message.
  string(REGEX REPLACE "[ \n]+" " " error "${run_err}")
  if(NOT expected STREQUAL "passes" AND NOT error MATCHES "${expected}")
    message(FATAL_ERROR "${name}: configuring failed for another reason than the guard's "
      "(${expected}):\n${run_err}")
  endif()
  file(REMOVE_RECURSE "${build}")
endfunction()

if(MULTI_CONFIG)
  configure(multi-config "checks the flags of CMAKE_BUILD_TYPE, which the multi-config generator")
else()
  configure(release passes -DCMAKE_BUILD_TYPE=Release)
  # CMake's own flags for these types carry -O2 and -Os.
  configure(relwithdebinfo "The tool's RelWithDebInfo build would optimise with '-O2', not -O3"
    -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  configure(minsizerel "The tool's MinSizeRel build would optimise with '-Os', not -O3"
    -DCMAKE_BUILD_TYPE=MinSizeRel)
  # Options of the tool's own come last and win.
  configure(tool-options "The tool's Release build would optimise with '-O2', not -O3"
    -DCMAKE_BUILD_TYPE=Release "-DKIVGEN_TOOL_COMPILE_OPTIONS=-g -O2 -fstack-protector-strong")
  # However the options are separated: a tab, or a CMake list, which a
  # command line cannot pass, so it comes from a cache script.
  configure(tool-options-tab "The tool's Release build would optimise with '-O2', not -O3"
    -DCMAKE_BUILD_TYPE=Release "-DKIVGEN_TOOL_COMPILE_OPTIONS=-g\t-O2")
  file(WRITE "${RUN_DIR}/list-options.cmake"
    "set(KIVGEN_TOOL_COMPILE_OPTIONS \"-g;-O2\" CACHE STRING \"\")\n")
  configure(tool-options-list "The tool's Release build would optimise with '-O2', not -O3"
    -DCMAKE_BUILD_TYPE=Release -C "${RUN_DIR}/list-options.cmake")
endif()
