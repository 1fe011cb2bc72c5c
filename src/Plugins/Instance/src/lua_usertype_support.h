#pragma once

// What the `instance` and `solution` usertypes share on the script side: values linked weakly to
// the object they stand for, so that an operation can tell when the object has gone, and a
// registration that happens once per state.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sol/sol.hpp>

namespace tavrin::qx::internal {

// What a linked value stands for: held weakly, so that the value can tell it has gone, and by
// its address, which only the object's own threads, where it is alive by construction, use.
template <class T>
struct ValueLink {
    std::weak_ptr<T> object;
    T* address;
};

// A linked value keeps its link in the first user value of its userdata, which sol2 gives every
// userdata it makes on Lua 5.4 and leaves alone unless a call policy asks for it: reading a
// user value takes no hashing, and host threads read a link for every operation they call. The
// link is a plain userdata whose metatable, kept in the registry under the address of `key`,
// tells links from anything else a script may have put there.
constexpr int kLinkUserValue = 1;

// Pushes the metatable of the links under `key`, made on first use with `collect` as its __gc,
// and records in it the metatable of the value at `value` of L's stack.
void pushLinkMetatable(lua_State* L, int value, const char* key, lua_CFunction collect);

// Sets the link on top of L's stack as the link of the value below it, and pops the link.
void attachLink(lua_State* L);

// The __gc of a link. A script that reaches the metatable through the debug library can call
// it on anything, so it acts only on a link (the metatable is its upvalue), which it leaves
// empty: a later call does nothing, and the value reads as gone.
template <class T>
int collectLink(lua_State* L) {
    if (lua_getmetatable(L, 1) != 0 && lua_rawequal(L, -1, lua_upvalueindex(1)) != 0) {
        static_cast<ValueLink<T>*>(lua_touserdata(L, 1))->object.reset();
    }
    return 0;
}

// A value for `object` (not null), made in the state of `L` and linked under `key`, one key per
// T, to `owner`.
template <class T>
sol::object makeLinkedValue(lua_State* L, T* object, std::weak_ptr<T> owner, const char* key) {
    static_assert(alignof(ValueLink<T>) <= alignof(void*), "Lua aligns userdata to a pointer");
    sol::object value = sol::make_object(L, object);
    value.push(L);
    pushLinkMetatable(L, -1, key, &collectLink<T>);
    // Only the allocation may raise, before anything is built: nothing else raises until the
    // metatable, and with it the __gc that ends the link, is in place.
    void* memory = lua_newuserdatauv(L, sizeof(ValueLink<T>), 0);
    std::construct_at(static_cast<ValueLink<T>*>(memory), ValueLink<T>{std::move(owner), object});
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    attachLink(L);
    lua_pop(L, 1);
    return value;
}

// The link of the value at `index` of L's stack under `key`, or null when it has none. A typed
// link is found only while the value still has the metatable it was made with: a linked value
// that passes is a value of the usertype, as a typed read would find. The link lives as long as
// the value, which the caller keeps on the stack while it uses the link.
enum class LinkCheck { Any, Typed };
void* findLinkAt(lua_State* L, int index, const char* key, LinkCheck check);

template <class T>
ValueLink<T>* linkAt(lua_State* L, int index, const char* key, LinkCheck check) {
    return static_cast<ValueLink<T>*>(findLinkAt(L, index, key, check));
}

// What `value` is linked to under `key`; nothing for a value that was pushed without a link.
template <class T>
std::optional<std::weak_ptr<T>> findLink(const sol::object& value, const char* key) {
    lua_State* L = value.lua_state();
    value.push(L);
    const ValueLink<T>* link = linkAt<T>(L, -1, key, LinkCheck::Any);
    std::optional<std::weak_ptr<T>> found;
    if (link != nullptr) {
        found = link->object;
    }
    lua_pop(L, 1);
    return found;
}

// Whether the global `name` already carries the marker `dummy` that registerUsertype adds.
// Indexing the global may run a metamethod that raises, so the look-up runs as a protected call.
bool isPrepared(sol::state_view& lua, const char* name);

// The marker's operation: it takes anything and gives "".
std::string usertypeMarker();

// Registers the usertype `T` as the global `name`, with the operations that `addOperations`
// adds and the marker after them, unless the global already carries the marker. Whether it
// registered: a state prepared once keeps its first registration.
template <class T>
bool registerUsertype(sol::state_view& lua, const char* name,
                      void (*addOperations)(sol::table& type)) {
    if (isPrepared(lua, name)) {
        return false;
    }
    lua.new_usertype<T>(name);
    sol::table type = lua[name];
    addOperations(type);
    type["dummy"] = &usertypeMarker;
    return true;
}

}  // namespace tavrin::qx::internal
