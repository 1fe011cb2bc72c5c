# qx_install_relative(<out> <from> <to>): the path from one install folder to another, each
# given as GNUInstallDirs gives them (relative to the prefix, or absolute). Installed files
# refer to each other this way, so an installed tree keeps working when it is moved.
function(qx_install_relative out from to)
  cmake_path(ABSOLUTE_PATH from BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX} OUTPUT_VARIABLE _from)
  cmake_path(ABSOLUTE_PATH to BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX} OUTPUT_VARIABLE _to)
  file(RELATIVE_PATH _relative ${_from} ${_to})
  if(_relative STREQUAL "")
    set(_relative .)
  endif()
  set(${out} ${_relative} PARENT_SCOPE)
endfunction()
