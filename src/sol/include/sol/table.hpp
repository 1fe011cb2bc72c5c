/*
 * Wraps a Lua table in a reference and turns indexing into a table_proxy, which touches the field
 * only when it is read, assigned or tested. The proxy pushes its container and key, lets Lua do
 * the lookup or store, and converts values through the stack functions. Apart from push(), an
 * operation that completes leaves the Lua stack at the height it found.
 */
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "sol/binding.hpp"
#include "sol/detail/lua.hpp"
#include "sol/object.hpp"
#include "sol/reference.hpp"
#include "sol/stack.hpp"
#include "sol/types.hpp"

namespace sol {

namespace detail {

// The globals of a state, without holding a reference.
struct global_table {
    lua_State* L;

    // Pushes onto the target's stack, not that of L, because a proxy may be pushed to another
    // thread of the same state; threads of one state share their globals table.
    int push(lua_State* target) const {
        lua_pushglobaltable(target);
        return 1;
    }
    lua_State* lua_state() const noexcept { return L; }
};

}  // namespace detail

// One field of a table (or of the globals). Every access goes through the metamethods.
template <class Table, class Key>
class table_proxy {
public:
    table_proxy(Table container, Key key)
        : container_(std::forward<Table>(container)), key_(std::move(key)) {}
    table_proxy(const table_proxy&) = default;

    // Assigning one proxy to another writes this field; container_ and key_ stay as they are, so
    // the proxy is not redirected.
    table_proxy& operator=(const table_proxy& other) { return set(other); }
    template <class T>
    table_proxy& operator=(T&& value) {
        return set(std::forward<T>(value));
    }

    // Callables are stored as Lua functions.
    template <class T>
    table_proxy& set(T&& value) {
        lua_State* L = lua_state();
        container_.push(L);
        stack::push(L, key_);
        stack::push(L, std::forward<T>(value));
        // The container is at -3, the key at -2 and the value at -1, which holds only if key and
        // value take one slot each. lua_settable pops the last two, leaving the container for the
        // pop below.
        lua_settable(L, -3);
        lua_pop(L, 1);
        return *this;
    }
    template <class F>
    table_proxy& set_function(F&& function) {
        return set(std::forward<F>(function));
    }

    template <class T>
    stack::get_result_t<T> get() const {
        lua_State* L = lua_state();
        push(L);
        // The value is converted before the pop because the stack slot may be the only thing
        // keeping it from the garbage collector.
        stack::get_result_t<T> value = stack::get<T>(L, -1);
        lua_pop(L, 1);
        return value;
    }
    // Types matching detail::reference_type get no implicit conversion here; table, for example,
    // takes a proxy through its own constructor.
    template <class T>
    requires(!detail::reference_type<T>) operator T() const { return get<T>(); }

    template <class T>
    bool is() const {
        lua_State* L = lua_state();
        push(L);
        bool result = detail::holds<T>(L, -1);
        lua_pop(L, 1);
        return result;
    }
    // A field that holds nothing (nil) has no type at all, as with sol2.
    type get_type() const {
        lua_State* L = lua_state();
        push(L);
        type result = type_of(L, -1);
        lua_pop(L, 1);
        return result == type::lua_nil ? type::none : result;
    }
    // Only the type is tested, so a field holding false is valid.
    bool valid() const { return get_type() != type::none; }

    template <class K>
    table_proxy<table, std::decay_t<K>> operator[](K&& key) const {
        // In t["a"]["b"] the table at "a" is read now and held by the new proxy; only "b" waits
        // until the access. Assigning another table to t["a"] later does not redirect that proxy.
        return {get<table>(), std::forward<K>(key)};
    }

    int push() const { return push(lua_state()); }
    int push(lua_State* L) const {
        container_.push(L);
        stack::push(L, key_);
        // lua_gettable replaces the key with the value, and the removal then drops the container
        // from beneath it, so exactly one slot is added.
        lua_gettable(L, -2);
        lua_remove(L, -2);
        return 1;
    }
    lua_State* lua_state() const noexcept { return container_.lua_state(); }

    // C++20 also derives != and the form with nil on the left from this operator.
    friend bool operator==(const table_proxy& proxy, const lua_nil_t&) { return !proxy.valid(); }

private:
    // With Table = const table& this is a plain C++ reference, so the proxy must not outlive the
    // table it came from.
    Table container_;
    Key key_;
};

class table : public reference {
public:
    table() noexcept = default;
    table(lua_nil_t) noexcept {}
    table(lua_State* L, int index = -1) : reference(L, index) {}
    table(lua_State* L, ref_index index) : reference(L, index) {}
    table(lua_State* L, const new_table& shape) : reference(created(L, shape)) {}
    template <detail::other_reference<table> R>
    table(R&& other) : reference(std::forward<R>(other)) {}
    template <detail::proxy_type Proxy>
    table(const Proxy& proxy) : table(proxy.template get<table>()) {}

    template <class K>
    table_proxy<const table&, std::decay_t<K>> operator[](K&& key) const& {
        return {*this, std::forward<K>(key)};
    }
    // A temporary table is moved into the proxy, so that in globals()["x"] the proxy does not
    // refer to a destroyed object.
    template <class K>
    table_proxy<table, std::decay_t<K>> operator[](K&& key) && {
        return {std::move(*this), std::forward<K>(key)};
    }

    template <class T, class K>
    stack::get_result_t<T> get(K&& key) const {
        return (*this)[std::forward<K>(key)].template get<T>();
    }

    // Key, value, key, value...
    template <class... Args>
    table& set(Args&&... pairs) {
        static_assert(sizeof...(Args) % 2 == 0, "set takes keys and values in pairs");
        set_pairs(std::forward<Args>(pairs)...);
        return *this;
    }
    template <class K, class F>
    table& set_function(K&& key, F&& function) {
        (*this)[std::forward<K>(key)].set(std::forward<F>(function));
        return *this;
    }

    // Calls f(key, value) with two sol::object, or f(pair) with a std::pair of them.
    template <class F>
    void for_each(F&& f) const {
        lua_State* L = lua_state();
        push(L);
        // An absolute index stays correct while keys and values are pushed above the table.
        int container = lua_gettop(L);
        // A nil key makes lua_next start at the first entry.
        lua_pushnil(L);
        while (lua_next(L, container) != 0) {
            object key(L, -2);
            object value(L, -1);
            // Only the value is popped: lua_next needs the key on top to find the next entry. For
            // the same reason f must leave the stack balanced, and it must not add new keys to the
            // table during the traversal.
            lua_pop(L, 1);
            if constexpr (std::is_invocable_v<F&, object&, object&>) {
                f(key, value);
            } else {
                std::pair<object, object> entry(std::move(key), std::move(value));
                f(entry);
            }
        }
        lua_pop(L, 1);
    }

    // The length border, as Lua's '#' gives it.
    std::size_t size() const {
        lua_State* L = lua_state();
        push(L);
        lua_len(L, -1);
        // A __len metamethod may return something other than a number, which reads as 0 here. The
        // pop removes both the length and the table.
        auto length = static_cast<std::size_t>(lua_tointeger(L, -1));
        lua_pop(L, 2);
        return length;
    }

private:
    // Static because it runs in a constructor's initializer list, before the reference base
    // exists.
    static reference created(lua_State* L, const new_table& shape) {
        lua_createtable(L, shape.sequence_hint, shape.map_hint);
        reference made(L, -1);
        lua_pop(L, 1);
        return made;
    }

    // Ends the recursion: set("a", 1, "b", 2) stores a, then b, and then arrives here with no
    // arguments.
    void set_pairs() {}
    template <class K, class V, class... Rest>
    void set_pairs(K&& key, V&& value, Rest&&... rest) {
        (*this)[std::forward<K>(key)].set(std::forward<V>(value));
        set_pairs(std::forward<Rest>(rest)...);
    }
};

}  // namespace sol
