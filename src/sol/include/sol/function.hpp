#pragma once

#include <concepts>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "sol/detail/lua.hpp"
#include "sol/error.hpp"
#include "sol/reference.hpp"
#include "sol/stack.hpp"
#include "sol/types.hpp"

namespace sol {

namespace detail {

// The values a call left on the stack of its lua_State, removed when the result dies.
// While an exception unwinds, the slots are left alone: a Lua error in flight keeps its
// error object at the top and the protected call that catches it restores the stack.
class call_result {
public:
    call_result() = default;
    call_result(lua_State* L, int index, int count) noexcept
        : call_result(L, index, count, count) {}
    // `popped` slots from `index` on are removed when the result dies; the first `count` of
    // them are the results.
    call_result(lua_State* L, int index, int count, int popped) noexcept
        : L_(L),
          index_(index),
          count_(count),
          popped_(popped),
          exceptions_(std::uncaught_exceptions()) {}
    call_result(const call_result&) = delete;
    call_result& operator=(const call_result&) = delete;
    call_result(call_result&& other) noexcept
        : L_(other.L_),
          index_(other.index_),
          count_(std::exchange(other.count_, 0)),
          popped_(std::exchange(other.popped_, 0)),
          exceptions_(other.exceptions_) {}
    call_result& operator=(call_result&& other) {
        if (this != &other) {
            release();
            L_ = other.L_;
            index_ = other.index_;
            count_ = std::exchange(other.count_, 0);
            popped_ = std::exchange(other.popped_, 0);
            exceptions_ = other.exceptions_;
        }
        return *this;
    }
    ~call_result() { release(); }

    lua_State* lua_state() const noexcept { return L_; }
    int stack_index() const noexcept { return index_; }
    int return_count() const noexcept { return count_; }
    int pop_count() const noexcept { return popped_; }

    type get_type(int i = 0) const {
        return i >= 0 && i < count_ ? type_of(L_, index_ + i) : type::none;
    }

    // A missing result converts as a missing argument does ("" or 0).
    template <class T>
    decltype(auto) get(int i = 0) const {
        int slot = i >= 0 && i < count_ ? index_ + i : lua_gettop(L_) + 1;
        if constexpr (std::same_as<std::remove_cvref_t<T>, error>) {
            return error_at(slot);
        } else {
            return stack::get<T>(L_, slot);
        }
    }
    template <class T>
    operator T() const {
        return get<T>();
    }

    // Leaves the slots on the stack for the caller to manage.
    void abandon() noexcept {
        count_ = 0;
        popped_ = 0;
    }

private:
    // The error value as text: a string unchanged, a number in Lua's text form, any other
    // value empty. A copy is converted so that the slot itself keeps its type.
    error error_at(int slot) const {
        lua_pushvalue(L_, slot);
        std::string text(text_at(L_, -1));
        lua_pop(L_, 1);
        return error(direct_error, text);
    }

    void release() {
        if (L_ == nullptr || popped_ == 0 || std::uncaught_exceptions() > exceptions_) {
            return;
        }
        int last = index_ + popped_ - 1;
        if (lua_gettop(L_) >= last) {
            lua_rotate(L_, index_, -popped_);
            lua_pop(L_, popped_);
        }
        count_ = 0;
        popped_ = 0;
    }

    lua_State* L_ = nullptr;
    int index_ = 0;
    int count_ = 0;
    int popped_ = 0;
    int exceptions_ = 0;
};

template <class... Args>
int push_arguments(lua_State* L, Args&&... args) {
    luaL_checkstack(L, static_cast<int>(sizeof...(Args)) + 2, "too many arguments");
    int count = 0;
    ((count += stack::push(L, std::forward<Args>(args))), ...);
    return count;
}

inline constexpr const char* default_handler_key = "sol.default_handler";

}  // namespace detail

class protected_function_result : public detail::call_result {
public:
    protected_function_result() = default;
    protected_function_result(lua_State* L, int index = -1, int return_count = 0, int popped = 0,
                              call_status status = call_status::ok) noexcept
        : call_result(L, index, return_count, popped), status_(status) {}

    bool valid() const noexcept {
        return status_ == call_status::ok || status_ == call_status::yielded;
    }
    call_status status() const noexcept { return status_; }

private:
    call_status status_ = call_status::ok;
};

class unsafe_function_result : public detail::call_result {
public:
    using call_result::call_result;

    bool valid() const noexcept { return true; }
    call_status status() const noexcept { return call_status::ok; }
};

// A function called through lua_pcall. The message handler is the state's default handler
// as it was when this object was made (none unless one was installed).
class protected_function : public reference {
public:
    reference error_handler;

    protected_function() = default;
    protected_function(lua_nil_t) noexcept {}
    protected_function(lua_State* L, int index = -1)
        : reference(L, index), error_handler(get_default_handler(L)) {}
    template <detail::other_reference<protected_function> R>
    protected_function(R&& other)
        : reference(std::forward<R>(other)), error_handler(get_default_handler(lua_state())) {}
    template <detail::reference_type R, detail::reference_type H>
    protected_function(R&& other, H&& handler)
        : reference(std::forward<R>(other)), error_handler(std::forward<H>(handler)) {}
    template <detail::proxy_type Proxy>
    protected_function(const Proxy& proxy)
        : protected_function(proxy.template get<protected_function>()) {}

    template <class... Args>
    protected_function_result operator()(Args&&... args) const {
        lua_State* L = lua_state();
        int base = lua_gettop(L);
        int handler = 0;
        if (error_handler.valid()) {
            error_handler.push(L);
            handler = lua_gettop(L);
        }
        push(L);
        int count = detail::push_arguments(L, std::forward<Args>(args)...);
        int status = lua_pcall(L, count, LUA_MULTRET, handler);
        if (handler != 0) {
            lua_remove(L, handler);
        }
        const int results = lua_gettop(L) - base;
        return protected_function_result(L, base + 1, results, results,
                                         static_cast<call_status>(status));
    }

    const reference& get_error_handler() const noexcept { return error_handler; }
    void set_error_handler(reference handler) { error_handler = std::move(handler); }

    void abandon() noexcept {
        reference::abandon();
        error_handler.abandon();
    }

    // Installs (or, with an invalid reference, removes) the default handler of the
    // reference's state for protected functions made from now on.
    static void set_default_handler(const reference& handler) {
        lua_State* L = handler.lua_state();
        if (L == nullptr) {
            return;
        }
        handler.push(L);
        lua_setfield(L, LUA_REGISTRYINDEX, detail::default_handler_key);
    }
    static reference get_default_handler(lua_State* L) {
        if (L == nullptr) {
            return reference();
        }
        lua_getfield(L, LUA_REGISTRYINDEX, detail::default_handler_key);
        reference handler(L, -1);
        lua_pop(L, 1);
        return handler;
    }
};

// A function called with lua_call: its errors propagate as exceptions, so call it only
// inside a protected call (or store it and call it through a protected_function).
class function : public reference {
public:
    function() = default;
    function(lua_nil_t) noexcept {}
    function(lua_State* L, int index = -1) : reference(L, index) {}
    template <detail::other_reference<function> R>
    function(R&& other) : reference(std::forward<R>(other)) {}
    template <detail::proxy_type Proxy>
    function(const Proxy& proxy) : function(proxy.template get<function>()) {}

    template <class... Args>
    unsafe_function_result operator()(Args&&... args) const {
        lua_State* L = lua_state();
        int base = lua_gettop(L);
        push(L);
        int count = detail::push_arguments(L, std::forward<Args>(args)...);
        lua_call(L, count, LUA_MULTRET);
        return unsafe_function_result(L, base + 1, lua_gettop(L) - base);
    }
};

}  // namespace sol
