#pragma once

#include <memory>
#include <string>

#include "sol/detail/lua.hpp"
#include "sol/error.hpp"
#include "sol/function.hpp"
#include "sol/reference.hpp"
#include "sol/state_view.hpp"

namespace sol {

// Outside any protected call a Lua error reaches the panic function; throwing from it
// hands the error to the C++ caller instead of aborting the process.
inline int default_at_panic(lua_State* L) {
    std::string message(detail::text_at(L, -1));
    throw error(message);
}

// Message handler that sol::state installs as the default: it appends a traceback.
inline int default_traceback_error_handler(lua_State* L) {
    const char* message = lua_type(L, 1) == LUA_TSTRING
                              ? lua_tostring(L, 1)
                              : "a non-string error value reached the default message handler";
    luaL_traceback(L, L, message, 1);
    return 1;
}

namespace detail {

struct state_closer {
    void operator()(lua_State* L) const noexcept { lua_close(L); }
};

// Base of sol::state, so the state exists before the view of it is built.
struct owned_state {
    std::unique_ptr<lua_State, state_closer> owned;

    explicit owned_state(lua_State* L) : owned(L) {
        if (!owned) {
            throw error("not enough memory to create a Lua state");
        }
    }
};

}  // namespace detail

// Owns a new state with a throwing panic function and the traceback message handler as
// its default. No library is opened.
class state : private detail::owned_state, public state_view {
public:
    explicit state(lua_CFunction panic = &default_at_panic)
        : detail::owned_state(luaL_newstate()), state_view(owned.get()) {
        lua_atpanic(lua_state(), panic);
        lua_pushcfunction(lua_state(), &default_traceback_error_handler);
        protected_function::set_default_handler(reference(lua_state(), -1));
        lua_pop(lua_state(), 1);
    }
    state(const state&) = delete;
    state& operator=(const state&) = delete;
};

}  // namespace sol
