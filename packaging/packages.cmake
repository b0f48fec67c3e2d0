# The packages, made by CPack from this build tree:
#   Linux:   kivgen_VERSION_ARCH.deb (DEB), with the dynamic kivgen, where
#            the build has a Debian architecture (natively, or
#            KIVGEN_DEBIAN_ARCHITECTURE of the toolchain file), and
#            kivgen-VERSION-linux-PROCESSOR.tar.gz (TGZ), with the static
#            one, where there is one (packaging/static_tool.cmake);
#   Windows: kivgen-VERSION-windows-PROCESSOR.zip (ZIP).
# Each generator installs its own choice of components (packaging/
# cpack_generator.cmake). "program" and "manual" are what cmake --install
# puts in place; the rest only ever go into a package.
set(KIVGEN_MAINTAINER "kivgen authors <kivgen@example.org>")
set(packaging_dir ${CMAKE_CURRENT_LIST_DIR})
if(NOT KIVGEN_PACKAGE_PROCESSOR)
  set(KIVGEN_PACKAGE_PROCESSOR ${CMAKE_SYSTEM_PROCESSOR})
endif()
string(TOLOWER "${CMAKE_SYSTEM_NAME}" package_system)
set(package_file_name "kivgen-${PROJECT_VERSION}-${package_system}-${KIVGEN_PACKAGE_PROCESSOR}")

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The Debian package: a man page and a changelog compressed as Debian
  # wants them (gzip -9, no name or time inside), and the licence as the
  # copyright file.
  find_program(KIVGEN_GZIP gzip REQUIRED)
  add_custom_command(OUTPUT debian/kivgen.1.gz
    COMMAND ${CMAKE_COMMAND} -E copy kivgen.1 debian/kivgen.1
    COMMAND ${KIVGEN_GZIP} -9 -n -f debian/kivgen.1
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/kivgen.1
    COMMENT "Compressing the man page for the Debian package"
    VERBATIM)
  add_custom_command(OUTPUT debian/changelog.gz
    COMMAND ${CMAKE_COMMAND} -DNEWS=${CMAKE_SOURCE_DIR}/NEWS -DOUT=debian/changelog
      -DVERSION=${PROJECT_VERSION} "-DMAINTAINER=${KIVGEN_MAINTAINER}"
      -DSOURCE_DATE_EPOCH=${KIVGEN_SOURCE_DATE_EPOCH}
      -P ${packaging_dir}/debian_changelog.cmake
    COMMAND ${KIVGEN_GZIP} -9 -n -f debian/changelog
    DEPENDS ${CMAKE_SOURCE_DIR}/NEWS ${packaging_dir}/debian_changelog.cmake ${CMAKE_BINARY_DIR}/source_date_epoch
    COMMENT "Making the Debian changelog from NEWS"
    VERBATIM)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/debian)
  add_custom_target(debian_files ALL
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/kivgen.1.gz ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/kivgen.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE RENAME copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
  # The tarball: its README is README.md with its pointers turned to the
  # files beside it (readme_text.cmake).
  add_custom_command(OUTPUT tarball/README
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/README.md -DOUT=tarball/README -DPACKAGE=tarball
      -P ${packaging_dir}/readme_text.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${packaging_dir}/readme_text.cmake
    COMMENT "Writing the tarball's README"
    VERBATIM)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/tarball)
  add_custom_target(tarball_readme ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/tarball/README)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/NEWS ${CMAKE_CURRENT_BINARY_DIR}/tarball/README
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs EXCLUDE_FROM_ALL)
  # Both: the full account of a failed run, which the man page names.
  install(FILES ${CMAKE_SOURCE_DIR}/docs/cleanup.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT cleanup EXCLUDE_FROM_ALL)
  # A cross build's .deb is for the target's architecture, which CPack
  # cannot tell; the Depends that dpkg-shlibdeps gives then come from the
  # target's own C library, installed with dpkg --add-architecture.
  set(CPACK_GENERATOR "")
  if(CMAKE_CROSSCOMPILING AND KIVGEN_DEBIAN_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KIVGEN_DEBIAN_ARCHITECTURE})
    list(APPEND CPACK_GENERATOR DEB)
  elseif(NOT CMAKE_CROSSCOMPILING)
    list(APPEND CPACK_GENERATOR DEB)
  endif()
  if(TARGET kivgen_static)
    list(APPEND CPACK_GENERATOR TGZ)
  endif()
elseif(WIN32)
  # The zip: kivgen.exe and its texts beside it, with the CR LF line ends
  # that every Windows editor shows right. README.txt is README.md with
  # its pointers turned to the names in the zip (readme_text.cmake).
  set(windows_texts_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE crlf_text.cmake)
  set(windows_texts_cleanup ${CMAKE_SOURCE_DIR}/docs/cleanup.md crlf_text.cmake)
  set(windows_texts_NEWS ${CMAKE_SOURCE_DIR}/NEWS crlf_text.cmake)
  set(windows_texts_README ${CMAKE_SOURCE_DIR}/README.md readme_text.cmake)
  foreach(text LICENSE NEWS README cleanup)
    list(GET windows_texts_${text} 0 text_source)
    list(GET windows_texts_${text} 1 text_script)
    add_custom_command(OUTPUT windows/${text}.txt
      COMMAND ${CMAKE_COMMAND} -DIN=${text_source} -DOUT=windows/${text}.txt
        -DPACKAGE=zip -DZIP_NAME=${package_file_name}.zip
        -P ${packaging_dir}/${text_script}
      DEPENDS ${text_source} ${packaging_dir}/${text_script} ${packaging_dir}/crlf_text.cmake
      COMMENT "Writing ${text}.txt with CR LF line ends"
      VERBATIM)
    list(APPEND windows_texts ${CMAKE_CURRENT_BINARY_DIR}/windows/${text}.txt)
  endforeach()
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/windows)
  add_custom_target(windows_texts ALL DEPENDS ${windows_texts})
  install(TARGETS kivgen RUNTIME DESTINATION . COMPONENT windows EXCLUDE_FROM_ALL)
  install(FILES ${windows_texts} DESTINATION . COMPONENT windows EXCLUDE_FROM_ALL)
  set(CPACK_GENERATOR ZIP)
endif()

set(CPACK_PACKAGE_NAME kivgen)
set(CPACK_PACKAGE_VENDOR "kivgen authors")
set(CPACK_PACKAGE_CONTACT "${KIVGEN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [[
kivgen writes one random input data set for the task kiv into the file
kiv.in0 in the current directory: the count 50, then 50 lines of two
numbers that together are a random permutation of 1 to 100, with CR LF
line ends. The random source is seeded from the clock in whole seconds,
so one second gives one file, byte for byte, on every platform, and the
file of a given second can be written again. A failed run says why on
standard error and leaves no partial file behind.]])
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME "${package_file_name}")
set(CPACK_STRIP_FILES ON)
# The staged folders get these modes whatever the umask; install() gives
# the files theirs already.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# For packaging/cpack_generator.cmake and the scripts below, which run
# inside cpack.
set(CPACK_KIVGEN_BUILD_DIR "${CMAKE_BINARY_DIR}")
set(CPACK_KIVGEN_SOURCE_DATE_EPOCH "${KIVGEN_SOURCE_DATE_EPOCH}")
set(CPACK_PROJECT_CONFIG_FILE ${packaging_dir}/cpack_generator.cmake)
set(CPACK_KIVGEN_HOST_UNIX "${CMAKE_HOST_UNIX}")
set(CPACK_KIVGEN_GENERATORS "${CPACK_GENERATOR}")
set(CPACK_PRE_BUILD_SCRIPTS ${packaging_dir}/archive_dates.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${packaging_dir}/sha256sums.cmake)
set(CPACK_KIVGEN_SOURCE_COMMIT "${KIVGEN_SOURCE_COMMIT}")
include(CPack)
