#include "lua_usertype_support.h"

namespace tavrin::qx::internal {
namespace {

// The metatable is set through the C API rather than the global setmetatable, which the
// script may have replaced by then (its top-level code runs before any value is made).
sol::table makeWeakKeyedTable(sol::state_view& lua) {
    sol::table table = lua.create_table();
    sol::table weakKeys = lua.create_table();
    weakKeys["__mode"] = "k";
    lua_State* L = lua.lua_state();
    table.push(L);
    weakKeys.push(L);
    lua_setmetatable(L, -2);
    lua_pop(L, 1);
    return table;
}

}  // namespace

sol::table linkTable(sol::state_view& lua, const char* key) {
    lua_State* L = lua.lua_state();
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) == LUA_TTABLE) {
        sol::table existing(L, -1);
        lua_pop(L, 1);
        return existing;
    }
    lua_pop(L, 1);
    sol::table links = makeWeakKeyedTable(lua);
    links.push(L);
    lua_rawsetp(L, LUA_REGISTRYINDEX, key);
    return links;
}

// The index of a link table that holds its links' metatable; the links are keyed by values.
constexpr lua_Integer kLinkMetatableIndex = 1;

void rememberLinkMetatable(lua_State* L) {
    if (lua_getmetatable(L, -1) != 0) {
        lua_rawseti(L, -4, kLinkMetatableIndex);
    }
}

// The link table's only metamethod is __mode, so raw reads find what indexing would.
bool pushLink(lua_State* L, int index, const char* key) {
    const int value = lua_absindex(L, index);
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) != LUA_TTABLE) {
        lua_pushnil(L);
        return false;
    }
    lua_pushvalue(L, value);
    if (lua_rawget(L, -2) != LUA_TUSERDATA || lua_getmetatable(L, -1) == 0) {
        return false;
    }
    lua_rawgeti(L, -3, kLinkMetatableIndex);
    const bool isLink = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return isLink;
}

bool isPrepared(sol::state_view& lua, const char* name) {
    sol::object existing = lua[name];
    const sol::type type = existing.get_type();
    if (type != sol::type::table && type != sol::type::userdata) {
        return false;
    }
    sol::table scratch = lua.create_table();
    scratch.set_function("probe", [](sol::table holder) {
        sol::object marker = holder["dummy"];
        return marker != sol::lua_nil;
    });
    sol::protected_function probe = scratch["probe"];
    sol::protected_function_result result = probe(existing);
    return result.valid() && result.get<bool>();
}

std::string usertypeMarker() {
    return "";
}

}  // namespace tavrin::qx::internal
