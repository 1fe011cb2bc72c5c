#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "sol/detail/lua.hpp"
#include "sol/detail/type_name.hpp"

namespace sol::detail {

// Every userdata the layer makes starts with this header: the C++ object it stands for
// and, when the userdata owns that object, how to destroy it. Each also has one user value,
// left for its users, as sol2 gives its userdata on Lua 5.4.
struct userdata_header {
    void* object;
    void (*destroy)(void*);
};

template <class T>
void destroy_object(void* object) {
    std::destroy_at(static_cast<T*>(object));
}

// The __gc of owning userdata. A script can reach it and call it early, so it runs once
// and leaves no object behind: later uses see a userdata that holds nothing.
inline int collect_userdata(lua_State* L) {
    auto* header = static_cast<userdata_header*>(lua_touserdata(L, 1));
    if (header != nullptr && header->destroy != nullptr) {
        auto destroy = std::exchange(header->destroy, nullptr);
        destroy(std::exchange(header->object, nullptr));
    }
    return 0;
}

inline void* userdata_object(lua_State* L, int index) {
    auto* header = static_cast<userdata_header*>(lua_touserdata(L, index));
    return header != nullptr ? header->object : nullptr;
}

// Pushes a userdata that owns a T built from args; the caller gives it a metatable with
// __gc. Lua aligns userdata memory only to its own maximum, so the object is placed at
// its own alignment after the header.
template <class T, class... Args>
T& push_owned_userdata(lua_State* L, Args&&... args) {
    std::size_t space = alignof(T) - 1 + sizeof(T);
    auto* header =
        static_cast<userdata_header*>(lua_newuserdatauv(L, sizeof(userdata_header) + space, 1));
    header->object = nullptr;
    header->destroy = nullptr;
    void* storage = header + 1;
    std::align(alignof(T), sizeof(T), storage, space);
    T* object = std::construct_at(static_cast<T*>(storage), std::forward<Args>(args)...);
    header->object = object;
    header->destroy = &destroy_object<T>;
    return *object;
}

// Registry names of one C++ type's usertype. The static type alone decides them, so a
// pointer to a derived class never passes for its base.
template <class T>
struct usertype_names {
    std::string value = "sol." + type_display_name<T>();
    std::string pointer = value + "*";
    std::string methods = value + ".methods";

    static const usertype_names& get() {
        static const usertype_names names;
        return names;
    }
};

// Registry slots keyed by these tags' addresses hold T's two metatables as well, so a type
// check is a pointer look-up: looking one up by its long name makes and hashes a new Lua
// string on every call, and host threads check a value on every operation they call.
template <class T>
struct usertype_tags {
    static inline const char value = 0;
    static inline const char pointer = 0;
};

// sol2 keeps a usertype's functions out of its table, so scripts cannot list them with pairs;
// the methods table here holds them, and refuses pairs alike.
inline int refuse_pairs(lua_State* L) {
    return luaL_error(L, "a usertype table cannot be iterated with pairs");
}

// Pushes the table that holds T's methods, made on first use.
template <class T>
void push_methods_table(lua_State* L) {
    const std::string& key = usertype_names<T>::get().methods;
    if (lua_getfield(L, LUA_REGISTRYINDEX, key.c_str()) == LUA_TTABLE) {
        return;
    }
    lua_pop(L, 1);
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &refuse_pairs);
    lua_setfield(L, -2, "__pairs");
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, key.c_str());
}

// Pushes the metatable of T's owning (value) or non-owning (pointer) userdata. Both look
// their methods up in T's methods table.
template <class T>
void push_usertype_metatable(lua_State* L, bool owning) {
    const auto& names = usertype_names<T>::get();
    if (luaL_newmetatable(L, owning ? names.value.c_str() : names.pointer.c_str()) == 0) {
        return;
    }
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX,
                owning ? &usertype_tags<T>::value : &usertype_tags<T>::pointer);
    push_methods_table<T>(L);
    lua_setfield(L, -2, "__index");
    if (owning) {
        lua_pushcfunction(L, &collect_userdata);
        lua_setfield(L, -2, "__gc");
    }
}

// Whether the value at `index` has the metatable kept under `tag`.
inline bool has_tagged_metatable(lua_State* L, int index, const void* tag) {
    if (lua_getmetatable(L, index) == 0) {
        return false;
    }
    lua_rawgetp(L, LUA_REGISTRYINDEX, tag);
    const bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same;
}

// The tags are per module (each shared object has its own), so a metatable made by another
// module is found by its name.
template <class T>
bool is_usertype(lua_State* L, int index) {
    if (lua_type(L, index) != LUA_TUSERDATA) {
        return false;
    }
    if (has_tagged_metatable(L, index, &usertype_tags<T>::pointer) ||
        has_tagged_metatable(L, index, &usertype_tags<T>::value)) {
        return true;
    }
    const auto& names = usertype_names<T>::get();
    return luaL_testudata(L, index, names.pointer.c_str()) != nullptr ||
           luaL_testudata(L, index, names.value.c_str()) != nullptr;
}

// The object behind a userdata of T's usertype, or null for any other value (and for one
// already collected).
template <class T>
T* usertype_object(lua_State* L, int index) {
    return is_usertype<T>(L, index) ? static_cast<T*>(userdata_object(L, index)) : nullptr;
}

// Pushes a non-owning userdata for a T* (nil for a null pointer).
template <class T>
void push_usertype_pointer(lua_State* L, const T* object) {
    if (object == nullptr) {
        lua_pushnil(L);
        return;
    }
    auto* header = static_cast<userdata_header*>(lua_newuserdatauv(L, sizeof(userdata_header), 1));
    header->object = const_cast<T*>(object);
    header->destroy = nullptr;
    push_usertype_metatable<T>(L, false);
    lua_setmetatable(L, -2);
}

// Pushes an owning userdata holding a T copied or moved from value.
template <class T, class U>
void push_usertype_value(lua_State* L, U&& value) {
    push_owned_userdata<T>(L, std::forward<U>(value));
    push_usertype_metatable<T>(L, true);
    lua_setmetatable(L, -2);
}

}  // namespace sol::detail
