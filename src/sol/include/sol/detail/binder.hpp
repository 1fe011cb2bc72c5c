#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "sol/detail/lua.hpp"
#include "sol/detail/type_name.hpp"
#include "sol/detail/userdata.hpp"
#include "sol/object.hpp"
#include "sol/stack.hpp"
#include "sol/types.hpp"

// Calling a C++ callable with the arguments of a Lua call and pushing what it returns.

namespace sol::detail {

// Parameters that stand for the calling state take no Lua argument.
template <class A>
inline constexpr bool takes_lua_slot = !std::same_as<std::remove_cvref_t<A>, this_state> &&
                                       !std::same_as<std::remove_cvref_t<A>, this_main_state> &&
                                       !std::same_as<std::remove_cvref_t<A>, lua_State*>;

// The stack index each parameter reads (0 for the state parameters).
template <class... A>
constexpr std::array<int, sizeof...(A)> slot_indices(int first) {
    std::array<int, sizeof...(A)> slots{};
    [[maybe_unused]] int next = first;
    [[maybe_unused]] std::size_t position = 0;
    ((slots[position++] = takes_lua_slot<A> ? next++ : 0), ...);
    return slots;
}

inline lua_State* main_thread(lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main;
}

// The Lua type of a value as error messages name it: a usertype's registered name, or
// "no value" for a missing argument.
inline std::string received_type_name(lua_State* L, int index) {
    if (lua_type(L, index) == LUA_TUSERDATA && luaL_getmetafield(L, index, "__name") != LUA_TNIL) {
        std::string name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "userdata";
        lua_pop(L, 1);
        return name;
    }
    return luaL_typename(L, index);
}

// Raised with lua_error, so the text carries no position prefix.
inline int raise_argument_error(lua_State* L, int index, const std::string& expected,
                                const std::string& signature) {
    std::string message = "bad argument at stack index " + std::to_string(index) + ": expected " +
                          expected + ", received " + received_type_name(L, index) + " (calling '" +
                          signature + "')";
    lua_pushlstring(L, message.data(), message.size());
    return lua_error(L);
}

using signature_name = const std::string& (*)();

template <class A>
bool argument_passes(lua_State* L, int index) {
    if constexpr (takes_lua_slot<A>) {
        return stack::check<A>(L, index);
    } else {
        return true;
    }
}

template <class A>
void require_argument(lua_State* L, int index, signature_name signature) {
    if (!argument_passes<A>(L, index)) {
        raise_argument_error(L, index, expected_name<A>(), signature());
    }
}

// Plain conversion of one argument. A usertype pointer, reference or value is still
// checked: reading a foreign value as one would be undefined.
template <class A>
decltype(auto) fetch_argument(lua_State* L, int index, signature_name signature) {
    using bare = std::remove_cvref_t<A>;
    if constexpr (std::same_as<bare, this_state>) {
        return this_state(L);
    } else if constexpr (std::same_as<bare, this_main_state>) {
        return this_main_state(main_thread(L));
    } else if constexpr (std::same_as<bare, lua_State*>) {
        return L;
    } else {
        if constexpr (user_type<unqualified_t<A>>) {
            require_argument<A>(L, index, signature);
        }
        return stack::get<A>(L, index);
    }
}

// Member functions take self from stack index 1 and refuse anything but a value of the
// class's own usertype. luaL_error adds the caller's position, which helps a script author
// who wrote '.' for ':'.
template <class Self>
Self& fetch_self(lua_State* L) {
    using bare = std::remove_cv_t<Self>;
    bare* self = usertype_object<bare>(L, 1);
    if (self == nullptr) {
        luaL_error(L, "the 'self' argument must be a %s value, received %s (call members with ':')",
                   usertype_names<bare>::get().value.c_str(), received_type_name(L, 1).c_str());
    }
    return *self;
}

// A C++ reference to a usertype object is pushed as a pointer: C++ keeps owning it.
template <class R, class Call>
int push_result(lua_State* L, Call&& call) {
    using bare = unqualified_t<R>;
    if constexpr (std::is_void_v<R>) {
        call();
        return 0;
    } else if constexpr (std::is_lvalue_reference_v<R> && user_type<bare> &&
                         !std::is_pointer_v<bare>) {
        return stack::push(L, std::addressof(call()));
    } else {
        return stack::push(L, call());
    }
}

template <class R, class Self, class... A>
struct bound_signature {
    using result_type = R;
    using self_type = Self;
    using free_form = bound_signature<R, void, A...>;

    static constexpr bool is_member = !std::is_void_v<Self>;
    static constexpr std::array<int, sizeof...(A)> slots = slot_indices<A...>(is_member ? 2 : 1);
    static constexpr int lua_arity = (is_member ? 1 : 0) + (0 + ... + (takes_lua_slot<A> ? 1 : 0));

    static const std::string& name() { return type_display_name<R(A...)>(); }

    static bool self_passes(lua_State* L) {
        if constexpr (is_member) {
            return is_usertype<std::remove_cv_t<Self>>(L, 1);
        } else {
            return true;
        }
    }

    static bool arguments_pass(lua_State* L) {
        return self_passes(L) && arguments_pass(L, std::index_sequence_for<A...>{});
    }

    // Verified bindings: every check before any conversion.
    static void check_arguments(lua_State* L) {
        if constexpr (is_member) {
            fetch_self<Self>(L);
        }
        check_arguments(L, std::index_sequence_for<A...>{});
    }

    template <class F>
    static int call(lua_State* L, F& f) {
        return call(L, f, std::index_sequence_for<A...>{});
    }

private:
    template <std::size_t... I>
    static bool arguments_pass([[maybe_unused]] lua_State* L, std::index_sequence<I...>) {
        return (argument_passes<A>(L, slots[I]) && ...);
    }

    template <std::size_t... I>
    static void check_arguments([[maybe_unused]] lua_State* L, std::index_sequence<I...>) {
        (require_argument<A>(L, slots[I], &name), ...);
    }

    template <class F, std::size_t... I>
    static int call(lua_State* L, F& f, std::index_sequence<I...>) {
        if constexpr (is_member) {
            Self& self = fetch_self<Self>(L);
            return push_result<R>(L, [&]() -> decltype(auto) {
                return std::invoke(f, self, fetch_argument<A>(L, slots[I], &name)...);
            });
        } else {
            return push_result<R>(L, [&]() -> decltype(auto) {
                return std::invoke(f, fetch_argument<A>(L, slots[I], &name)...);
            });
        }
    }
};

template <class F>
struct callable_traits;

template <class R, class... A>
struct callable_traits<R (*)(A...)> : bound_signature<R, void, A...> {};
template <class R, class... A>
struct callable_traits<R (*)(A...) noexcept> : bound_signature<R, void, A...> {};
template <class R, class C, class... A>
struct callable_traits<R (C::*)(A...)> : bound_signature<R, C, A...> {};
template <class R, class C, class... A>
struct callable_traits<R (C::*)(A...) const> : bound_signature<R, const C, A...> {};
template <class R, class C, class... A>
struct callable_traits<R (C::*)(A...) noexcept> : bound_signature<R, C, A...> {};
template <class R, class C, class... A>
struct callable_traits<R (C::*)(A...) const noexcept> : bound_signature<R, const C, A...> {};

// Lambdas and other functors: the call operator's signature, without its object.
template <functor F>
struct callable_traits<F> : callable_traits<decltype(&F::operator())>::free_form {};

}  // namespace sol::detail
