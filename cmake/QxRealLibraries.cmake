# A real sol2 or plog is used only when its include folder is named; the project's sources are
# written for sol2 3.3 and plog 1.1.11, and anything else is refused at configure time.

# sol2 3.3.0 and 3.3.1 still carry 3.2.3 in sol/version.hpp; they are told from 3.2.3 by the
# headers that 3.3 added.
function(qx_check_sol2 dir)
  if(NOT EXISTS ${dir}/sol/sol.hpp OR NOT EXISTS ${dir}/sol/version.hpp)
    message(FATAL_ERROR "QX_SOL2_INCLUDE_DIR=${dir} holds no sol/sol.hpp and sol/version.hpp")
  endif()
  file(STRINGS ${dir}/sol/version.hpp _lines REGEX "#define SOL_VERSION_(MAJOR|MINOR|PATCH) ")
  foreach(_part MAJOR MINOR PATCH)
    string(REGEX REPLACE ".*SOL_VERSION_${_part} ([0-9]+).*" "\\1" _${_part} "${_lines}")
  endforeach()
  set(_said "${_MAJOR}.${_MINOR}.${_PATCH}")
  if(_said STREQUAL "3.2.3" AND EXISTS ${dir}/sol/packaged_coroutine.hpp
     AND EXISTS ${dir}/sol/pairs_iterator.hpp)
    set(_version "3.3 (its version.hpp says 3.2.3)")
  elseif(_MAJOR EQUAL 3 AND _MINOR EQUAL 3)
    set(_version ${_said})
  else()
    message(FATAL_ERROR "QX_SOL2_INCLUDE_DIR=${dir} holds sol2 ${_said}; "
      "this project is written for sol2 3.3")
  endif()
  message(NOTICE "sol2: using sol2 ${_version} from ${dir}")
endfunction()

# plog has no version macro. 1.1.11 is the first with PLOG_MESSAGE_PREFIX; the record's
# virtual functions must be in the order that modules built with the subset expect (the
# destructor between getFile and getInstanceId), since records cross module boundaries.
function(qx_check_plog dir)
  if(NOT EXISTS ${dir}/plog/Log.h OR NOT EXISTS ${dir}/plog/Record.h)
    message(FATAL_ERROR "QX_PLOG_INCLUDE_DIR=${dir} holds no plog/Log.h and plog/Record.h")
  endif()
  file(READ ${dir}/plog/Log.h _log)
  file(READ ${dir}/plog/Record.h _record)
  string(FIND "${_log}" "PLOG_MESSAGE_PREFIX" _prefix)
  string(FIND "${_record}" "virtual const char* getFile() const" _file)
  string(FIND "${_record}" "virtual ~Record()" _destructor)
  string(FIND "${_record}" "virtual int getInstanceId() const" _instance)
  if(_prefix EQUAL -1)
    message(FATAL_ERROR "QX_PLOG_INCLUDE_DIR=${dir} holds a plog older than 1.1.11; "
      "this project is written for plog 1.1.11")
  endif()
  if(_file EQUAL -1 OR _destructor LESS _file OR _instance LESS _destructor)
    message(FATAL_ERROR "QX_PLOG_INCLUDE_DIR=${dir} holds a plog whose plog::Record has "
      "another virtual function order than plog 1.1.11; modules built against it could not "
      "exchange log records with modules built against the bundled subset")
  endif()
  message(NOTICE "plog: using plog 1.1.11 or later from ${dir}")
endfunction()
