#pragma once

#include <utility>

#include "sol/detail/lua.hpp"
#include "sol/detail/userdata.hpp"
#include "sol/table.hpp"
#include "sol/types.hpp"

namespace sol {

// The methods table of T's usertype. Functions set in it are callable both as table
// functions and as methods of every T value or T* pushed to this state.
template <class T>
class usertype : public table {
public:
    using table::table;
};

namespace detail {

template <class T>
usertype<T> methods_table(lua_State* L) {
    push_methods_table<T>(L);
    usertype<T> methods(L, -1);
    lua_pop(L, 1);
    return methods;
}

template <class T>
void apply_usertype_options(usertype<T>&) {}

template <class T, class... Rest>
void apply_usertype_options(usertype<T>& methods, no_construction, Rest&&... rest) {
    apply_usertype_options(methods, std::forward<Rest>(rest)...);
}

template <class T, class K, class V, class... Rest>
void apply_usertype_options(usertype<T>& methods, K&& key, V&& value, Rest&&... rest) {
    methods.set(std::forward<K>(key), std::forward<V>(value));
    apply_usertype_options(methods, std::forward<Rest>(rest)...);
}

}  // namespace detail

}  // namespace sol
