#pragma once

#include <type_traits>
#include <utility>

#include "sol/error.hpp"
#include "sol/reference.hpp"
#include "sol/stack.hpp"
#include "sol/types.hpp"

namespace sol {

// Any Lua value held by reference, with strict type tests and lenient conversions.
class object : public reference {
public:
    object() noexcept = default;
    object(lua_nil_t) noexcept {}
    object(lua_State* L, int index = -1) : reference(L, index) {}
    object(lua_State* L, ref_index index) : reference(L, index) {}
    template <detail::other_reference<object> R>
    object(R&& other) : reference(std::forward<R>(other)) {}
    template <detail::proxy_type Proxy>
    object(const Proxy& proxy) : object(proxy.template get<object>()) {}

    // Strict: nil is only a nil type, whatever T is; an object that refers to nothing (made
    // empty, or from lua_nil) is nothing, not even nil.
    template <class T>
    bool is() const {
        if (registry_index() == LUA_NOREF) {
            return false;
        }
        if (!valid()) {
            return detail::is_nil_type_v<T>;
        }
        lua_State* L = lua_state();
        push(L);
        bool result = stack::check<T>(L, -1);
        lua_pop(L, 1);
        return result;
    }

    // Lenient, like a plain bound argument of type T.
    template <class T>
    stack::get_result_t<T> as() const {
        lua_State* L = lua_state();
        if (L == nullptr) {
            if constexpr (std::is_default_constructible_v<stack::get_result_t<T>>) {
                return {};
            } else {
                throw error(detail::direct_error, "the object has no Lua state");
            }
        }
        push(L);
        stack::get_result_t<T> value = stack::get<T>(L, -1);
        lua_pop(L, 1);
        return value;
    }
};

template <class T>
object make_object(lua_State* L, T&& value) {
    int pushed = stack::push(L, std::forward<T>(value));
    if (pushed == 0) {
        return object();
    }
    object result(L, -pushed);
    lua_pop(L, pushed);
    return result;
}

}  // namespace sol
