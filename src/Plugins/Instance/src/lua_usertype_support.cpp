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

// The indices of a link table that hold the metatables of its links and of the values they
// link; the links are keyed by values.
constexpr lua_Integer kLinkMetatableIndex = 1;
constexpr lua_Integer kValueMetatableIndex = 2;

void rememberLinkMetatables(lua_State* L) {
    if (lua_getmetatable(L, -1) != 0) {
        lua_rawseti(L, -4, kLinkMetatableIndex);
    }
    if (lua_getmetatable(L, -2) != 0) {
        lua_rawseti(L, -4, kValueMetatableIndex);
    }
}

// The link table's only metamethod is __mode, so raw reads find what indexing would.
void* pushLink(lua_State* L, int index, const char* key) {
    const int value = lua_absindex(L, index);
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) != LUA_TTABLE) {
        lua_pushnil(L);
        return nullptr;
    }
    lua_pushvalue(L, value);
    if (lua_rawget(L, -2) != LUA_TUSERDATA || lua_getmetatable(L, -1) == 0) {
        return nullptr;
    }
    lua_rawgeti(L, -3, kLinkMetatableIndex);
    const bool isLink = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return isLink ? lua_touserdata(L, -1) : nullptr;
}

void* pushTypedLink(lua_State* L, int index, const char* key) {
    const int value = lua_absindex(L, index);
    void* link = pushLink(L, value, key);
    if (link == nullptr || lua_getmetatable(L, value) == 0) {
        return nullptr;
    }
    lua_rawgeti(L, -3, kValueMetatableIndex);
    const bool sameType = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return sameType ? link : nullptr;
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
