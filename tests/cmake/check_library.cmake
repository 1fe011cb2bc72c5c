# Runs one of the configure-time checks of a real sol2 or plog on a folder:
# cmake -DLIBRARY=sol2|plog -DDIR=<include folder> -P check_library.cmake
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/../../cmake)
include(QxRealLibraries)
if(LIBRARY STREQUAL "sol2")
  qx_check_sol2(${DIR})
else()
  qx_check_plog(${DIR})
endif()
