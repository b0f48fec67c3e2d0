# Read by cpack for each generator, before it stages anything. The
# packages are made with umask 022 or not at all (umask_check.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/umask_check.cmake)
# The components that each generator's package holds.
# Each entry is: build tree, project, component, folder in the package.
set(kivgen_components_DEB program debian cleanup)
set(kivgen_components_TGZ static manual docs cleanup)
set(kivgen_components_ZIP windows)
if(NOT DEFINED kivgen_components_${CPACK_GENERATOR})
  message(FATAL_ERROR "kivgen has no package for the CPack generator ${CPACK_GENERATOR}")
endif()
# A generator that the build did not choose (packages.cmake) would make a
# package it cannot make right: a tarball without the static kivgen, a
# .deb of the build machine's architecture.
list(FIND CPACK_KIVGEN_GENERATORS "${CPACK_GENERATOR}" chosen)
if(chosen EQUAL -1)
  message(FATAL_ERROR "This build makes no ${CPACK_GENERATOR} package, only: ${CPACK_KIVGEN_GENERATORS}. "
    "A tarball needs KIVGEN_STATIC_LINK, a cross build's .deb KIVGEN_DEBIAN_ARCHITECTURE (see CONTRIBUTING.md)")
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS "")
foreach(component IN LISTS kivgen_components_${CPACK_GENERATOR})
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_KIVGEN_BUILD_DIR}" kivgen ${component} /)
endforeach()
# A Windows build is stripped as it is linked (see CMakeLists.txt);
# stripping it again would put the time into its header.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_STRIP_FILES OFF)
endif()
