/*
 * Gives typed C++ access to a Lua state that something else keeps alive. Indexing yields a
 * table_proxy over detail::global_table, which pushes the globals table anew for each access,
 * while set() first takes a table reference through globals() and stores the pairs through that.
 * Copies of a view act on the same Lua state, which must outlive them all.
 */
#pragma once

#include <type_traits>
#include <utility>

#include "sol/detail/lua.hpp"
#include "sol/stack.hpp"
#include "sol/table.hpp"
#include "sol/types.hpp"
#include "sol/usertype.hpp"

namespace sol {

// A view of a lua_State owned elsewhere. It holds only the pointer.
class state_view {
public:
    state_view(lua_State* L) noexcept : L_(L) {}
    state_view(this_state state) noexcept : L_(state.L) {}

    lua_State* lua_state() const noexcept { return L_; }
    operator lua_State*() const noexcept { return L_; }

    // The reference is taken while the globals table sits at the top of the stack; the pop then
    // restores the stack height.
    table globals() const {
        lua_pushglobaltable(L_);
        table result(L_, -1);
        lua_pop(L_, 1);
        return result;
    }
    // The registry lives at a pseudo-index, so nothing has to be pushed or popped here.
    table registry() const { return table(L_, LUA_REGISTRYINDEX); }
    table create_table(int sequence_hint = 0, int map_hint = 0) const {
        // Passing a new_table selects the constructor that creates a table instead of the one that
        // reads a stack index. The hints only reserve room: create_table(3) still returns an empty
        // table.
        return table(L_, new_table(sequence_hint, map_hint));
    }

    template <class K>
    table_proxy<detail::global_table, std::decay_t<K>> operator[](K&& key) const {
        return {detail::global_table{L_}, std::forward<K>(key)};
    }
    template <class T, class K>
    stack::get_result_t<T> get(K&& key) const {
        return (*this)[std::forward<K>(key)].template get<T>();
    }
    // Key, value, key, value...
    template <class... Args>
    state_view& set(Args&&... pairs) {
        // An odd number of arguments fails to compile, through the static_assert in table::set.
        globals().set(std::forward<Args>(pairs)...);
        return *this;
    }
    template <class K, class F>
    state_view& set_function(K&& key, F&& function) {
        (*this)[std::forward<K>(key)].set(std::forward<F>(function));
        return *this;
    }

    // Sets the global `name` to T's methods table. Options are sol::no_constructor and
    // key, value pairs added to the table.
    template <class T, class K, class... Args>
    usertype<T> new_usertype(K&& name, Args&&... options) {
        usertype<T> methods = detail::methods_table<T>(L_);
        // Options are stored before the global is assigned, so an error while storing one leaves
        // the global name as it was.
        detail::apply_usertype_options(methods, std::forward<Args>(options)...);
        (*this)[std::forward<K>(name)] = methods;
        return methods;
    }

    // With no arguments, every standard library.
    template <class... Libraries>
    void open_libraries(Libraries... libraries) {
        // Named libraries are opened from left to right by the comma fold.
        if constexpr (sizeof...(Libraries) == 0) {
            luaL_openlibs(L_);
        } else {
            (open_library(libraries), ...);
        }
    }

    void set_panic(lua_CFunction panic) { lua_atpanic(L_, panic); }
    void collect_garbage() { lua_gc(L_, LUA_GCCOLLECT); }
    int stack_top() const { return lua_gettop(L_); }

private:
    void open_library(lib library) {
        const char* name = nullptr;
        lua_CFunction opener = nullptr;
        switch (library) {
            case lib::base:
                name = LUA_GNAME, opener = luaopen_base;
                break;
            case lib::package:
                name = LUA_LOADLIBNAME, opener = luaopen_package;
                break;
            case lib::coroutine:
                name = LUA_COLIBNAME, opener = luaopen_coroutine;
                break;
            case lib::string:
                name = LUA_STRLIBNAME, opener = luaopen_string;
                break;
            case lib::os:
                name = LUA_OSLIBNAME, opener = luaopen_os;
                break;
            case lib::math:
                name = LUA_MATHLIBNAME, opener = luaopen_math;
                break;
            case lib::table:
                name = LUA_TABLIBNAME, opener = luaopen_table;
                break;
            case lib::debug:
                name = LUA_DBLIBNAME, opener = luaopen_debug;
                break;
            case lib::io:
                name = LUA_IOLIBNAME, opener = luaopen_io;
                break;
            case lib::utf8:
                name = LUA_UTF8LIBNAME, opener = luaopen_utf8;
                break;
            // No opener is chosen for these, so returning here keeps the null name and opener from
            // reaching luaL_requiref. The request is ignored without an error.
            case lib::bit32:
            case lib::ffi:
            case lib::jit:
            case lib::count:
                return;
        }
        // The final 1 also stores the module in a global of that name. A library already present
        // in package.loaded is not opened again, and the module value is left on the stack in
        // either case, hence the pop.
        luaL_requiref(L_, name, opener, 1);
        lua_pop(L_, 1);
    }

    lua_State* L_;
};

}  // namespace sol
