#pragma once

#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sol/detail/binder.hpp"
#include "sol/detail/lua.hpp"
#include "sol/detail/userdata.hpp"
#include "sol/stack.hpp"

namespace sol {

// Marks a callable as verified: every argument is checked strictly before the call, and
// exceptions are left to propagate.
template <class F>
struct protect_t {
    using value_type = F;
    F value;
};

template <class F>
protect_t<std::decay_t<F>> protect(F&& function) {
    return {std::forward<F>(function)};
}

// Several callables behind one Lua function: the first whose arity and strict checks
// match the call runs.
template <class... Functions>
struct overload_set {
    std::tuple<Functions...> functions;
};

template <class... Functions>
overload_set<std::decay_t<Functions>...> overload(Functions&&... functions) {
    static_assert((!detail::is_protect_v<std::decay_t<Functions>> && ...),
                  "write sol::protect(sol::overload(...)), not sol::overload(sol::protect(...))");
    return {std::tuple<std::decay_t<Functions>...>(std::forward<Functions>(functions)...)};
}

namespace detail {

template <class F>
bool overload_accepts(lua_State* L) {
    using traits = callable_traits<F>;
    return lua_gettop(L) == traits::lua_arity && traits::arguments_pass(L);
}

template <class F>
bool try_overload(lua_State* L, F& function, int& results) {
    if (!overload_accepts<F>(L)) {
        return false;
    }
    results = callable_traits<F>::call(L, function);
    return true;
}

template <class... Functions>
int call_overloaded(lua_State* L, overload_set<Functions...>& set) {
    int results = 0;
    bool matched =
        std::apply([&](auto&... functions) { return (try_overload(L, functions, results) || ...); },
                   set.functions);
    if (!matched) {
        return luaL_error(L, "no overload of this function takes these arguments");
    }
    return results;
}

template <class F, bool Verified>
int dispatch(lua_State* L, F& function) {
    if constexpr (is_overload_set_v<F>) {
        return call_overloaded(L, function);
    } else {
        if constexpr (Verified) {
            callable_traits<F>::check_arguments(L);
        }
        return callable_traits<F>::call(L, function);
    }
}

// Plain bindings turn the exceptions a C++ function commonly throws into a Lua error
// whose value is exactly their text. Anything else, Lua's own errors included, passes
// through untouched.
template <class Body>
int translate_exceptions(lua_State* L, Body&& body) {
    std::string message;
    try {
        return body();
    } catch (const std::exception& failure) {
        message = failure.what();
    } catch (const char* text) {
        message = text != nullptr ? text : "";
    } catch (const std::string& text) {
        message = text;
    }
    lua_pushlstring(L, message.data(), message.size());
    return lua_error(L);
}

template <class F, bool Verified, bool Translated>
int closure_entry(lua_State* L) {
    F& function = *static_cast<F*>(userdata_object(L, lua_upvalueindex(1)));
    if constexpr (Translated) {
        return translate_exceptions(L, [&] { return dispatch<F, Verified>(L, function); });
    } else {
        return dispatch<F, Verified>(L, function);
    }
}

inline constexpr const char* closure_metatable = "sol.closure";

// The callable lives in a userdata (destroyed by __gc) that is the closure's upvalue.
template <class F, bool Verified, bool Translated, class U>
int push_closure(lua_State* L, U&& function) {
    push_owned_userdata<F>(L, std::forward<U>(function));
    if (luaL_newmetatable(L, closure_metatable) != 0) {
        lua_pushcfunction(L, &collect_userdata);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    lua_pushcclosure(L, &closure_entry<F, Verified, Translated>, 1);
    return 1;
}

template <class F>
int push_callable(lua_State* L, F&& function) {
    using bare = unqualified_t<F>;
    if constexpr (is_protect_v<bare>) {
        return push_closure<typename bare::value_type, true, false>(
            L, std::forward<F>(function).value);
    } else {
        return push_closure<bare, false, true>(L, std::forward<F>(function));
    }
}

}  // namespace detail

}  // namespace sol
