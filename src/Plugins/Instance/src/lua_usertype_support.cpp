/*
 * Hides a userdata link inside a script value so that native code can recognise it later, and
 * tests whether a global was already set up. Linking takes two steps: pushLinkMetatable supplies
 * the metatable shared by one key, and attachLink stores the finished link in the value.
 * findLinkAt reads it back, accepting a userdata only if its metatable is the one the registry
 * holds for that key.
 */
#include "lua_usertype_support.h"

namespace tavrin::qx::internal {
namespace {

// Where a link metatable keeps the metatable of the values its links were made for.
constexpr lua_Integer kValueMetatableIndex = 1;

}  // namespace

void pushLinkMetatable(lua_State* L, int value, const char* key, lua_CFunction collect) {
    // Made absolute first, because the pushes below would shift a relative index such as -1.
    value = lua_absindex(L, value);
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_createtable(L, 1, 1);
        lua_pushvalue(L, -1);
        lua_pushcclosure(L, collect, 1);
        lua_setfield(L, -2, "__gc");
        lua_pushvalue(L, -1);
        lua_rawsetp(L, LUA_REGISTRYINDEX, key);
    }
    // A value without a metatable pushes nothing, so the link metatable stays on top and its
    // recorded entry is unchanged.
    if (lua_getmetatable(L, value) != 0) {
        lua_rawseti(L, -2, kValueMetatableIndex);
    }
}

void attachLink(lua_State* L) {
    if (lua_setiuservalue(L, -2, kLinkUserValue) == 0) {
        throw sol::error("a usertype value has no user value to keep its link in");
    }
}

// Raw reads only: the registry and a link metatable have no metamethods that indexing would run.
void* findLinkAt(lua_State* L, int index, const char* key, LinkCheck check) {
    const int value = lua_absindex(L, index);
    if (lua_type(L, value) != LUA_TUSERDATA) {
        return nullptr;
    }
    const int top = lua_gettop(L);
    void* link = nullptr;
    if (lua_getiuservalue(L, value, kLinkUserValue) == LUA_TUSERDATA &&
        lua_getmetatable(L, top + 1) != 0) {
        lua_rawgetp(L, LUA_REGISTRYINDEX, key);
        bool found = lua_rawequal(L, -1, -2) != 0;
        if (found && check == LinkCheck::Typed) {
            // With the value's metatable pushed, -2 is the registry's one, whose recorded entry
            // must be that same table.
            found = lua_getmetatable(L, value) != 0 &&
                    lua_rawgeti(L, -2, kValueMetatableIndex) == LUA_TTABLE &&
                    lua_rawequal(L, -1, -2) != 0;
        }
        link = found ? lua_touserdata(L, top + 1) : nullptr;
    }
    lua_settop(L, top);
    return link;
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
    // A look-up that raises gives an invalid result, which counts as not prepared.
    return result.valid() && result.get<bool>();
}

std::string usertypeMarker() {
    return "";
}

}  // namespace tavrin::qx::internal
