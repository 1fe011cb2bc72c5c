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

// What a linked value stands for, held weakly so that the value can tell it has gone.
template <class T>
struct ValueLink {
    std::weak_ptr<T> object;
};

// The table in the registry under the address of `key` (a light userdata, which the registry
// finds without hashing a text) that links values to what they stand for, made on first
// use. Its keys are weak, so a link goes when the script drops its last copy of the value.
sol::table linkTable(sol::state_view& lua, const char* key);

// Records, in the link table on L's stack below the value and the link on top, the metatables
// of that link and of that value: links and linked values are told by comparing metatables,
// since finding one under its usertype name would look that long name up on every call.
void rememberLinkMetatables(lua_State* L);

// A value for `object` (not null), made in the state of `L` and linked under `key` to `owner`.
template <class T>
sol::object makeLinkedValue(lua_State* L, T* object, std::weak_ptr<T> owner, const char* key) {
    sol::state_view lua(L);
    sol::object value = sol::make_object(L, object);
    const sol::table links = linkTable(lua, key);
    links.push(L);
    value.push(L);
    sol::stack::push(L, ValueLink<T>{std::move(owner)});
    rememberLinkMetatables(L);
    lua_settable(L, -3);
    lua_pop(L, 1);
    return value;
}

// Pushes two values, the link table under `key` and what the value at `index` of L's stack is
// linked to in it (nil for either when there is none), and returns non-null when the value
// there is a link (linkOnTop reads it). Read from the stack: a sol::object for the value or the
// table would cost a registry reference each, and host threads look a link up for every
// operation they call. Each table holds the links of one usertype.
void* pushLink(lua_State* L, int index, const char* key);

// As pushLink, but a link is returned only while the value still has the metatable it was made
// with: a linked value that passes is a value of the usertype, as a typed read would find.
void* pushTypedLink(lua_State* L, int index, const char* key);

// The link on top of L's stack once pushLink found one there (null once collected), read
// through sol2's public stack API so that it holds with sol2 itself as with the subset.
template <class T>
ValueLink<T>* linkOnTop(lua_State* L, void* pushed) {
    return pushed != nullptr ? sol::stack::get<ValueLink<T>*>(L, -1) : nullptr;
}

template <class T>
std::optional<std::shared_ptr<T>> lockPushedLink(lua_State* L, void* pushed) {
    std::optional<std::shared_ptr<T>> locked;
    if (ValueLink<T>* link = linkOnTop<T>(L, pushed)) {
        locked = link->object.lock();
    }
    lua_pop(L, 2);
    return locked;
}

// What the value at `index` of L's stack is linked to under `key`, locked: nothing for a value
// that was pushed without a link, null once the object has gone.
template <class T>
std::optional<std::shared_ptr<T>> lockLink(lua_State* L, int index, const char* key) {
    return lockPushedLink<T>(L, pushLink(L, index, key));
}

// As lockLink, and nothing also for a linked value whose metatable has changed since.
template <class T>
std::optional<std::shared_ptr<T>> lockTypedLink(lua_State* L, int index, const char* key) {
    return lockPushedLink<T>(L, pushTypedLink(L, index, key));
}

// What `value` is linked to under `key`; nothing for a value that was pushed without a link.
template <class T>
std::optional<std::weak_ptr<T>> findLink(const sol::object& value, const char* key) {
    lua_State* L = value.lua_state();
    value.push(L);
    std::optional<std::weak_ptr<T>> found;
    if (ValueLink<T>* link = linkOnTop<T>(L, pushLink(L, -1, key))) {
        found = link->object;
    }
    lua_pop(L, 3);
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
