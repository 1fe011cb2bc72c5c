#pragma once

// The layer relies on Lua built as C++: a raised Lua error is a C++ exception that runs the
// destructors of the native frames it crosses.
#if !SOL_USING_CXX_LUA
#error "the Lua binding layer needs Lua built as C++ (define SOL_USING_CXX_LUA=1)"
#endif

// Only the translating behaviour exists here: plain bindings turn std::exception into Lua
// errors. A real sol2 with this macro would not, so the build must not define it.
#ifdef SOL_EXCEPTIONS_SAFE_PROPAGATION
#error "SOL_EXCEPTIONS_SAFE_PROPAGATION must stay undefined"
#endif

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
