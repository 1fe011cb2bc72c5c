#pragma once

#include <string>

#include "sol/detail/lua.hpp"
#include "sol/forward.hpp"

namespace sol {

// Lua's value kinds, with Lua's own codes.
enum class type : int {
    none = LUA_TNONE,
    lua_nil = LUA_TNIL,
    nil = lua_nil,
    boolean = LUA_TBOOLEAN,
    lightuserdata = LUA_TLIGHTUSERDATA,
    number = LUA_TNUMBER,
    string = LUA_TSTRING,
    table = LUA_TTABLE,
    function = LUA_TFUNCTION,
    userdata = LUA_TUSERDATA,
    thread = LUA_TTHREAD,
    poly = -0xFFFF,
};

// Results of a protected call, with Lua's own codes. A foreign C++ exception caught by
// Lua's pcall gives -1, which has no name. Lua 5.4 has no separate code for errors in
// finalizers, so `gc` is never returned.
enum class call_status : int {
    ok = LUA_OK,
    yielded = LUA_YIELD,
    runtime = LUA_ERRRUN,
    memory = LUA_ERRMEM,
    handler = LUA_ERRERR,
    gc = LUA_ERRFILE + 1,
    syntax = LUA_ERRSYNTAX,
    file = LUA_ERRFILE,
};

enum class lib : unsigned char {
    base,
    package,
    coroutine,
    string,
    os,
    math,
    table,
    debug,
    bit32,
    io,
    ffi,
    jit,
    utf8,
    count,
};

struct lua_nil_t {
    friend constexpr bool operator==(lua_nil_t, lua_nil_t) noexcept { return true; }
};
inline constexpr lua_nil_t lua_nil{};
inline constexpr lua_nil_t nil{};

// As a bound parameter: the calling thread, taking no Lua argument.
struct this_state {
    lua_State* L;

    this_state(lua_State* state) noexcept : L(state) {}
    operator lua_State*() const noexcept { return L; }
    lua_State* operator->() const noexcept { return L; }
    lua_State* lua_state() const noexcept { return L; }
};

// As a bound parameter: the main thread of the calling state, taking no Lua argument.
struct this_main_state {
    lua_State* L;

    this_main_state(lua_State* state) noexcept : L(state) {}
    operator lua_State*() const noexcept { return L; }
    lua_State* operator->() const noexcept { return L; }
    lua_State* lua_state() const noexcept { return L; }
};

// Size hints for a table made with `sol::table(L, sol::create)` or `new_table(n, m)`.
struct new_table {
    int sequence_hint = 0;
    int map_hint = 0;

    new_table() = default;
    new_table(int sequence, int map = 0) noexcept : sequence_hint(sequence), map_hint(map) {}
};
inline const new_table create{};

// Names a registry slot whose value a reference should copy.
struct ref_index {
    int index;
};

// Accepted by new_usertype for compatibility; this layer never registers constructors.
struct no_construction {};
inline constexpr no_construction no_constructor{};

inline std::string type_name(lua_State* L, type t) {
    if (t == type::poly) {
        return "poly";
    }
    return lua_typename(L, static_cast<int>(t));
}

inline type type_of(lua_State* L, int index) {
    return static_cast<type>(lua_type(L, index));
}

}  // namespace sol
