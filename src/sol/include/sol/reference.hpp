#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include "sol/detail/lua.hpp"
#include "sol/error.hpp"
#include "sol/forward.hpp"
#include "sol/types.hpp"

namespace sol {

namespace detail {

template <class T>
concept reference_type = std::derived_from<std::remove_cvref_t<T>, reference>;

template <class T>
inline constexpr bool is_table_proxy_v = false;
template <class Table, class Key>
inline constexpr bool is_table_proxy_v<table_proxy<Table, Key>> = true;

template <class T>
concept proxy_type = is_table_proxy_v<std::remove_cvref_t<T>>;

// A reference of another kind converts when it is not the same class (whose own copy and
// move constructors apply).
template <class From, class To>
concept other_reference = reference_type<From> && !std::derived_from<std::remove_cvref_t<From>, To>;

}  // namespace detail

// A Lua value held in a registry slot of its own. Copies take new slots and destruction
// releases the slot, so every copy and destruction writes the state: none may happen
// after the state has closed (use abandon() then). Nil is held without a slot.
class reference {
public:
    reference() noexcept = default;
    reference(lua_nil_t) noexcept {}
    reference(lua_State* L, lua_nil_t) noexcept : L_(L), ref_(LUA_REFNIL) {}
    reference(lua_State* L, int index = -1) : L_(L) {
        lua_pushvalue(L, index);
        ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    reference(lua_State* L, ref_index index) : L_(L) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, index.index);
        ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    template <detail::proxy_type Proxy>
    reference(const Proxy& proxy) : reference(proxy.template get<reference>()) {}

    reference(const reference& other) : L_(other.L_), ref_(other.copy_slot()) {}
    reference(reference&& other) noexcept
        : L_(std::exchange(other.L_, nullptr)), ref_(std::exchange(other.ref_, LUA_NOREF)) {}
    reference& operator=(const reference& other) {
        if (this != &other) {
            reference copy(other);
            swap(copy);
        }
        return *this;
    }
    reference& operator=(reference&& other) {
        reference moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~reference() { release(); }

    int push() const { return push(L_); }
    int push(lua_State* target) const {
        if (valid()) {
            lua_rawgeti(target, LUA_REGISTRYINDEX, ref_);
        } else {
            lua_pushnil(target);
        }
        return 1;
    }

    bool valid() const noexcept { return ref_ != LUA_NOREF && ref_ != LUA_REFNIL; }
    explicit operator bool() const noexcept { return valid(); }
    int registry_index() const noexcept { return ref_; }
    lua_State* lua_state() const noexcept { return L_; }

    // sol2 reads through the state without a check, so asking a reference that has no state
    // (made empty, or from lua_nil) is a fault there: fail loudly here too.
    type get_type() const {
        if (L_ == nullptr) {
            throw error(detail::direct_error, "get_type() on a reference without a Lua state");
        }
        if (!valid()) {
            return type::lua_nil;
        }
        lua_rawgeti(L_, LUA_REGISTRYINDEX, ref_);
        type result = static_cast<type>(lua_type(L_, -1));
        lua_pop(L_, 1);
        return result;
    }

    // Forgets the slot without touching the state: the way out once the state is gone.
    void abandon() noexcept {
        L_ = nullptr;
        ref_ = LUA_NOREF;
    }

    friend bool operator==(const reference& r, const lua_nil_t&) noexcept { return !r.valid(); }

private:
    int copy_slot() const {
        if (!valid()) {
            return ref_;
        }
        lua_rawgeti(L_, LUA_REGISTRYINDEX, ref_);
        return luaL_ref(L_, LUA_REGISTRYINDEX);
    }
    void release() noexcept {
        if (L_ != nullptr && valid()) {
            luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
        }
        L_ = nullptr;
        ref_ = LUA_NOREF;
    }
    void swap(reference& other) noexcept {
        std::swap(L_, other.L_);
        std::swap(ref_, other.ref_);
    }

    lua_State* L_ = nullptr;
    int ref_ = LUA_NOREF;
};
}  // namespace sol
