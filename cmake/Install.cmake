# The installation: `cmake --install BUILD --prefix PREFIX` lays out a
# directory of its own (for example /opt/corvane) that every user can read
# and execute from, since applications run as other users and load the
# helper scripts and the Ruby library from it:
#
#   bin/CorvaneAgent        the agent executable (also the support binary)
#   helper-scripts/         application loaders, preloader, crash tools
#   ruby_supportlib/        Ruby code of the loaders and the preloader
#   resources/              templates of the spawn error pages
#   nodejs_supportlib/, doc/   empty; the resource locator names them
#   locations.ini           the location file naming the paths above, for
#                           the agents' --corvane-root
#
# scripts/stage-install.sh stages the tests' installations with it.

set(CORVANE_INSTALL_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CORVANE_INSTALL_DIRECTORY_PERMISSIONS})

install(TARGETS CorvaneAgent RUNTIME DESTINATION bin)

# The scripts keep their executable bits from the source tree.
foreach(tree helper-scripts ruby_supportlib)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/${tree}/ DESTINATION ${tree}
    USE_SOURCE_PERMISSIONS
    DIRECTORY_PERMISSIONS ${CORVANE_INSTALL_DIRECTORY_PERMISSIONS}
    PATTERN __pycache__ EXCLUDE)
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/ DESTINATION resources
  USE_SOURCE_PERMISSIONS
  DIRECTORY_PERMISSIONS ${CORVANE_INSTALL_DIRECTORY_PERMISSIONS})
foreach(empty nodejs_supportlib doc)
  install(DIRECTORY DESTINATION ${empty}
    DIRECTORY_PERMISSIONS ${CORVANE_INSTALL_DIRECTORY_PERMISSIONS})
endforeach()

# Written at install time, so that it names the prefix given then (made
# absolute: the agents may run from any directory). With DESTDIR the file
# goes below it but names the final paths.
install(CODE [[
  get_filename_component(_corvane_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  set(_corvane_location_file "$ENV{DESTDIR}${_corvane_prefix}/locations.ini")
  message(STATUS "Installing: ${_corvane_location_file}")
  file(WRITE "${_corvane_location_file}" "[locations]
packaging_method=install
bin_dir=${_corvane_prefix}/bin
support_binaries_dir=${_corvane_prefix}/bin
helper_scripts_dir=${_corvane_prefix}/helper-scripts
resources_dir=${_corvane_prefix}/resources
doc_dir=${_corvane_prefix}/doc
ruby_libdir=${_corvane_prefix}/ruby_supportlib
node_libdir=${_corvane_prefix}/nodejs_supportlib
")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_corvane_prefix}/locations.ini")
  # Source permissions may carry a group-writable umask of the checkout;
  # nothing installed is writable by anyone but its owner. (The manifest
  # names the files without DESTDIR.)
  set(_corvane_installed ${CMAKE_INSTALL_MANIFEST_FILES})
  list(TRANSFORM _corvane_installed PREPEND "$ENV{DESTDIR}")
  execute_process(COMMAND chmod u+rw,go+rX,go-w ${_corvane_installed}
    RESULT_VARIABLE _corvane_chmod_result)
  if(NOT _corvane_chmod_result EQUAL 0)
    message(FATAL_ERROR "Cannot set the permissions of the installed files")
  endif()
]])
