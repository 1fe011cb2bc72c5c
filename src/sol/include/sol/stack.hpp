/*
 * Chooses, at compile time, how a C++ type travels to and from a Lua stack slot. The free
 * functions push, get and check in sol::stack strip const, volatile and references from the type
 * and hand over to the matching stack_traits specialization; class types and pointers without a
 * specialization fall to the primary template, which treats them as usertypes or callables. The
 * tuple push and the nil-aware test come last because they call those free functions. No state is
 * kept here: values live on the Lua stack, and a push reports how many slots it filled.
 */
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sol/detail/lua.hpp"
#include "sol/detail/userdata.hpp"
#include "sol/error.hpp"
#include "sol/forward.hpp"
#include "sol/reference.hpp"
#include "sol/types.hpp"

// Moving values between C++ and the Lua stack. `get` converts leniently (as plain bound
// arguments do) and `check` tests strictly (as verified bindings do).

namespace sol::detail {

// The type the stack rules are chosen by: without cv and reference, functions as pointers.
template <class T>
using unqualified_t =
    std::conditional_t<std::is_function_v<std::remove_cvref_t<T>>,
                       std::add_pointer_t<std::remove_cvref_t<T>>, std::remove_cvref_t<T>>;

template <class T>
inline constexpr bool is_protect_v = false;
template <class F>
inline constexpr bool is_protect_v<protect_t<F>> = true;

template <class T>
inline constexpr bool is_overload_set_v = false;
template <class... F>
inline constexpr bool is_overload_set_v<overload_set<F...>> = true;

// Taking the address of operator() works only when there is exactly one and it is no template, so
// a generic lambda or a class with overloaded call operators does not count as a functor.
template <class T>
concept functor = std::is_class_v<T> && requires {
    &T::operator();
};

// What a table field or a result can hold as a Lua function.
template <class T>
concept bindable =
    (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) ||
    std::is_member_function_pointer_v<T> || functor<T> || is_protect_v<T> || is_overload_set_v<T>;

// Declared ahead because the primary stack_traits template below pushes callables through it.
template <class F>
int push_callable(lua_State* L, F&& f);

// None and nil count as callable, so an empty function argument passes the strict check. Tables
// and userdata pass only when their metatable has a __call field.
inline bool is_callable_value(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TNONE:
        case LUA_TNIL:
        case LUA_TFUNCTION:
            return true;
        case LUA_TTABLE:
        case LUA_TUSERDATA:
            // luaL_getmetafield pushes nothing when the field is absent, so only the path that
            // found __call has a value to pop.
            if (luaL_getmetafield(L, index, "__call") == LUA_TNIL) {
                return false;
            }
            lua_pop(L, 1);
            return true;
        default:
            return false;
    }
}

// std::string and std::string_view match this too, but they have stack_traits of their own and so
// never meet the assertion in the primary template.
template <class T>
concept container_like = std::is_class_v<T> && requires(T& value) {
    value.begin();
    value.end();
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_pair_v = false;
template <class A, class B>
inline constexpr bool is_pair_v<std::pair<A, B>> = true;

// sol2 gives these types rules of their own (a container becomes a container userdata that
// scripts index and iterate, an optional nil or its value, a pair two values), which this
// layer does not have. Refusing them keeps code that builds here from meaning something else
// with sol2.
template <class T>
inline constexpr bool has_foreign_rule_v = container_like<T> || is_optional_v<T> || is_pair_v<T>;

// Class types and pointers to them that have no rule of their own: usertype values and
// pointers, or callables.
template <class T>
struct stack_traits {
    // The pointer is stripped first, so a std::vector<int>* is refused just as a std::vector<int>
    // is.
    static_assert(!has_foreign_rule_v<std::remove_cv_t<std::remove_pointer_t<T>>>,
                  "standard containers, std::optional and std::pair have no conversion here");
    // A marker found only in the primary template; the user_type concept looks for it to tell
    // these types from those with a specialization.
    static constexpr bool user_type = true;

    template <class U>
    static int push(lua_State* L, U&& value) {
        // Must be tested before the pointer branch, since a function pointer is a pointer too and
        // would fail the class assertion there. It also means that an object with a single
        // operator() is pushed as a Lua function, not as a usertype value.
        if constexpr (bindable<T>) {
            return push_callable(L, std::forward<U>(value));
        } else if constexpr (std::is_pointer_v<T>) {
            using pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
            static_assert(std::is_class_v<pointee>, "only pointers to classes can be pushed");
            push_usertype_pointer<pointee>(L, value);
            return 1;
        } else {
            static_assert(std::is_class_v<T>, "this type cannot be pushed to Lua");
            push_usertype_value<T>(L, std::forward<U>(value));
            return 1;
        }
    }

    // For a pointer type a null from usertype_object goes on to the caller; for a class type it
    // becomes an exception, since there is no object to refer to. The class branch returns a
    // reference to the object itself, not a copy, so it must not outlive that object.
    static decltype(auto) get(lua_State* L, int index) {
        if constexpr (std::is_pointer_v<T>) {
            using pointee = std::remove_pointer_t<T>;
            return static_cast<T>(usertype_object<std::remove_cv_t<pointee>>(L, index));
        } else {
            T* object = usertype_object<T>(L, index);
            if (object == nullptr) {
                throw error(direct_error, "value is not a " + usertype_names<T>::get().value);
            }
            return *object;
        }
    }

    static bool check(lua_State* L, int index) {
        if constexpr (std::is_pointer_v<T>) {
            using pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
            // Nil stands for a null pointer, so it is accepted here but not for a class taken by
            // value.
            return lua_isnoneornil(L, index) || is_usertype<pointee>(L, index);
        } else {
            return is_usertype<T>(L, index);
        }
    }

    static std::string expected() {
        return usertype_names<std::remove_cv_t<std::remove_pointer_t<T>>>::get().value;
    }
};

// Instantiates stack_traits<T>, so asking it about a standard container stops the build at the
// assertion instead of giving false.
template <class T>
concept user_type = requires {
    stack_traits<T>::user_type;
};

template <>
struct stack_traits<bool> {
    static int push(lua_State* L, bool value) {
        lua_pushboolean(L, value ? 1 : 0);
        return 1;
    }
    // Lua truth applies: nil and false give false, while 0 and the empty string give true.
    static bool get(lua_State* L, int index) { return lua_toboolean(L, index) != 0; }
    static bool check(lua_State* L, int index) { return lua_type(L, index) == LUA_TBOOLEAN; }
    static std::string expected() { return "boolean"; }
};

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct stack_traits<T> {
    static int push(lua_State* L, T value) {
        // An unsigned 64-bit value above the lua_Integer maximum turns negative in the cast.
        lua_pushinteger(L, static_cast<lua_Integer>(value));
        return 1;
    }
    // Lua integers are cast; any other value is rounded half away from zero.
    static T get(lua_State* L, int index) {
        // The cast keeps the low bits for a narrower unsigned type: 300 read as an 8-bit unsigned
        // value gives 44.
        if (lua_isinteger(L, index)) {
            return static_cast<T>(lua_tointeger(L, index));
        }
        // Floats and numeric strings come here: 2.5 gives 3, -2.5 gives -3 and "10" gives 10. A
        // value that is no number reads as 0.
        return static_cast<T>(std::llround(lua_tonumber(L, index)));
    }
    // Any Lua number passes, with or without a fraction, so 2.5 is accepted for an int and then
    // read as 3.
    static bool check(lua_State* L, int index) { return lua_type(L, index) == LUA_TNUMBER; }
    static std::string expected() { return "number"; }
};

template <std::floating_point T>
struct stack_traits<T> {
    static int push(lua_State* L, T value) {
        lua_pushnumber(L, static_cast<lua_Number>(value));
        return 1;
    }
    static T get(lua_State* L, int index) { return static_cast<T>(lua_tonumber(L, index)); }
    static bool check(lua_State* L, int index) { return lua_type(L, index) == LUA_TNUMBER; }
    static std::string expected() { return "number"; }
};

// lua_tolstring turns a number slot into its text in place, as Lua's own API does.
inline std::string_view text_at(lua_State* L, int index) {
    std::size_t length = 0;
    // The result is null for anything but a string or number, which becomes an empty view. The
    // explicit length keeps embedded zero bytes. The view points into memory owned by Lua and
    // holds only while the string stays reachable there. Because a number slot changes type, do
    // not use this on a key during a lua_next traversal.
    const char* text = lua_tolstring(L, index, &length);
    return text != nullptr ? std::string_view(text, length) : std::string_view();
}

template <>
struct stack_traits<std::string> {
    static int push(lua_State* L, std::string_view value) {
        lua_pushlstring(L, value.data(), value.size());
        return 1;
    }
    static std::string get(lua_State* L, int index) { return std::string(text_at(L, index)); }
    // A number fails this test although get would convert it to text.
    static bool check(lua_State* L, int index) { return lua_type(L, index) == LUA_TSTRING; }
    static std::string expected() { return "string"; }
};

template <>
struct stack_traits<std::string_view> : stack_traits<std::string> {
    // Hides the inherited get to avoid the copy, so the caller must keep the Lua string alive
    // while using the view.
    static std::string_view get(lua_State* L, int index) { return text_at(L, index); }
};

template <>
struct stack_traits<const char*> : stack_traits<std::string> {
    static int push(lua_State* L, const char* value) {
        // Null is pushed as nil, yet get turns nil into "", so a null pointer does not survive a
        // round trip.
        if (value == nullptr) {
            lua_pushnil(L);
        } else {
            lua_pushstring(L, value);
        }
        return 1;
    }
    static const char* get(lua_State* L, int index) {
        const char* text = lua_tostring(L, index);
        return text != nullptr ? text : "";
    }
};

template <>
struct stack_traits<char*> : stack_traits<const char*> {};

// A string literal arrives as this type once const and the reference are removed: "abc" is
// char[4]. It is pushed up to its first zero byte, not as N characters.
template <std::size_t N>
struct stack_traits<char[N]> : stack_traits<const char*> {};

template <>
struct stack_traits<lua_nil_t> {
    static int push(lua_State* L, lua_nil_t) {
        lua_pushnil(L);
        return 1;
    }
    static lua_nil_t get(lua_State*, int) { return lua_nil; }
    static bool check(lua_State* L, int index) { return lua_isnoneornil(L, index); }
    static std::string expected() { return "nil"; }
};

template <>
struct stack_traits<std::nullptr_t> : stack_traits<lua_nil_t> {
    static int push(lua_State* L, std::nullptr_t) {
        lua_pushnil(L);
        return 1;
    }
};

// A plain lua_CFunction goes to Lua directly instead of through push_callable, so it handles the
// stack itself.
template <>
struct stack_traits<lua_CFunction> {
    static int push(lua_State* L, lua_CFunction function) {
        lua_pushcfunction(L, function);
        return 1;
    }
    // Gives null for a function written in Lua, which check refuses as well.
    static lua_CFunction get(lua_State* L, int index) { return lua_tocfunction(L, index); }
    static bool check(lua_State* L, int index) { return lua_iscfunction(L, index) != 0; }
    static std::string expected() { return "function"; }
};

template <reference_type T>
struct stack_traits<T> {
    static int push(lua_State* L, const reference& value) { return value.push(L); }
    // Builds a handle with its own registry slot, so the value stays alive after the stack slot is
    // popped.
    static T get(lua_State* L, int index) { return T(L, index); }
    static bool check(lua_State* L, int index) {
        if constexpr (std::derived_from<T, table>) {
            int kind = lua_type(L, index);
            // Any userdata passes as a table, without a look at its metatable.
            return kind == LUA_TTABLE || kind == LUA_TUSERDATA;
        } else if constexpr (std::derived_from<T, function> ||
                             std::derived_from<T, protected_function>) {
            return is_callable_value(L, index);
        } else {
            return true;
        }
    }
    static std::string expected() {
        if constexpr (std::derived_from<T, table>) {
            return "table";
        } else if constexpr (std::derived_from<T, function> ||
                             std::derived_from<T, protected_function>) {
            return "function";
        } else {
            return "any value";
        }
    }
};

// Only push exists, so a proxy can be written to the stack but not read from it or checked.
template <proxy_type T>
struct stack_traits<T> {
    static int push(lua_State* L, const T& proxy) { return proxy.push(L); }
};

template <class... T>
struct stack_traits<std::tuple<T...>> {
    template <class Tuple>
    static int push(lua_State* L, Tuple&& values);
};

}  // namespace sol::detail

namespace sol::stack {

// Returns the number of slots filled, which callers must add up or pop: a tuple of two plain
// values gives 2, an empty tuple 0.
template <class T>
int push(lua_State* L, T&& value) {
    return detail::stack_traits<detail::unqualified_t<T>>::push(L, std::forward<T>(value));
}

// A reference into a usertype value when T is an lvalue reference, a T by value otherwise.
template <class T>
decltype(auto) get(lua_State* L, int index = -1) {
    using traits = detail::stack_traits<detail::unqualified_t<T>>;
    // Both conditions are needed. Asking for std::string& finds a get that returns by value, so
    // the caller receives a std::string instead of a reference to a temporary. Asking for a
    // usertype by value takes the other branch and copies the object.
    if constexpr (std::is_lvalue_reference_v<T> &&
                  std::is_lvalue_reference_v<decltype(traits::get(L, index))>) {
        return traits::get(L, index);
    } else {
        return static_cast<std::remove_cvref_t<T>>(traits::get(L, index));
    }
}

template <class T>
bool check(lua_State* L, int index = -1) {
    return detail::stack_traits<detail::unqualified_t<T>>::check(L, index);
}

// The call sits inside decltype and never runs, so the null state is harmless.
template <class T>
using get_result_t = decltype(get<T>(nullptr, 0));

}  // namespace sol::stack

namespace sol::detail {

template <class... T>
template <class Tuple>
int stack_traits<std::tuple<T...>>::push(lua_State* L, Tuple&& values) {
    luaL_checkstack(L, static_cast<int>(sizeof...(T)), "too many results");
    return std::apply(
        [L](auto&&... value) {
            // The comma fold runs left to right, so the first element lies deepest: a tuple of 1
            // and "a" leaves 1 at -2 and "a" at -1, and the count is 2.
            int count = 0;
            ((count += stack::push(L, std::forward<decltype(value)>(value))), ...);
            return count;
        },
        std::forward<Tuple>(values));
}

// Qualifiers do not matter: const std::string& gives "string" and int gives "number".
template <class T>
std::string expected_name() {
    return stack_traits<unqualified_t<T>>::expected();
}

template <class T>
inline constexpr bool is_nil_type_v =
    std::same_as<unqualified_t<T>, lua_nil_t> || std::same_as<unqualified_t<T>, std::nullptr_t>;

// The strict test used by object::is and proxies: nil passes only for the nil types.
template <class T>
bool holds(lua_State* L, int index) {
    // Needed because check lets nil through for functions, usertype pointers and plain references;
    // with this step a nil slot does not hold a function.
    if (lua_isnoneornil(L, index)) {
        return is_nil_type_v<T>;
    }
    return stack::check<T>(L, index);
}

}  // namespace sol::detail
