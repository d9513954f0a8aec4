# Read by cpack (CPACK_PROJECT_CONFIG_FILE). Works out the Debian package's
# Depends with dpkg-shlibdeps, as CPACK_DEBIAN_PACKAGE_SHLIBDEPS would. That
# option stays off because with it CPack also gives the package maintainer
# scripts that run ldconfig whenever a library lies anywhere under /usr/lib,
# even in a private directory that the dynamic linker never searches.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root "${CPACK_ANCESTRIX_BINARY_DIR}/shlibdeps-root")
file(REMOVE_RECURSE "${root}")
execute_process(
  COMMAND ${CMAKE_COMMAND} --install "${CPACK_ANCESTRIX_BINARY_DIR}" --prefix "${root}/usr"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
# dpkg-shlibdeps takes the tree for a package being built: it wants both.
file(MAKE_DIRECTORY "${root}/debian" "${root}/DEBIAN")
file(WRITE "${root}/debian/control" "")

# The package's dynamically linked ELF files, as CPack finds them.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/usr/*")
set(elf_files "")
foreach(f IN LISTS files)
  execute_process(COMMAND file -b "${root}/${f}" OUTPUT_VARIABLE type COMMAND_ERROR_IS_FATAL ANY)
  if(type MATCHES "ELF.*dynamically linked")
    list(APPEND elf_files "./${f}")
  endif()
endforeach()

# The private libraries come from no package, so they have no dependency
# information: as CPack does, let dpkg-shlibdeps go on without it.
execute_process(COMMAND dpkg-shlibdeps --ignore-missing-info -O ${elf_files}
  WORKING_DIRECTORY "${root}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(REMOVE_RECURSE "${root}")
if(NOT status EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${err}")
endif()
if(CPACK_DEBIAN_PACKAGE_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, ${CMAKE_MATCH_1}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
