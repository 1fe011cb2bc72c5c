#pragma once

// The holder through which native code keeps a Lua function that a script handed over, and
// calls it later from any thread.

#include <memory>
#include <mutex>

#include <sol/forward.hpp>

#include "qx/iface/script_engine.h"

struct lua_State;

namespace tavrin::qx::internal {

// A Lua function that native code keeps after the script that handed it over has returned.
// Every use enters the function's state under its engine's state lock, and nothing is done once
// the state has closed. Copies share one reference to the function, so copying never enters the
// state; the last copy releases the reference under the state lock, or leaves it to the state
// (which frees it when it closes) when the state has closed or another thread is inside it.
class KeptLuaFunction {
    struct Holder;

public:
    // Exclusive use of the function's state for as long as it lives, or nothing (false) when
    // the state has closed. It must not outlive the KeptLuaFunction that made it.
    class Entry {
    public:
        explicit operator bool() const noexcept { return lock_.owns_lock(); }
        // Made once, when the function was kept, so that a call copies no reference.
        const sol::protected_function& function() const noexcept;
        // The main thread of the function's state.
        lua_State* state() const noexcept;

    private:
        friend class KeptLuaFunction;
        Entry(const Holder* holder, std::shared_ptr<iface::ScriptEngine::StateGuard> guard);

        const Holder* holder_;
        std::shared_ptr<iface::ScriptEngine::StateGuard> guard_;  // outlives the lock
        std::unique_lock<iface::ScriptEngine::Mutex> lock_;
    };

    // Made inside the function's state. `mainThread` is that state's main thread: a
    // coroutine's thread may be collected once nothing refers to it, so the function and its
    // error handler are anchored on the main thread instead.
    KeptLuaFunction(lua_State* mainThread, const sol::protected_function& function);

    Entry enter() const;

    // False once the function's state has closed: the function can never run again.
    bool stateIsOpen() const noexcept;

private:
    std::shared_ptr<const Holder> holder_;
};

}  // namespace tavrin::qx::internal
