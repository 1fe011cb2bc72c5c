#pragma once

// Script-side helpers of the `instance` usertype that other components share: `instance` values
// that notice when their instance is gone, and the callable that delivers bus events to a Lua
// function.

#include <memory>
#include <string>

#include <sol/forward.hpp>

#include "lua_kept_function.h"
#include "qx/iface/instance.h"
#include "qx/kvalue.h"

struct lua_State;

namespace tavrin::qx::internal {

// An `instance` value for scripts, made in the state of `L`: nil for a null instance. The value
// remembers its instance weakly, so an operation called on it after the instance is gone raises
// the Lua error "instance no longer exists" instead of touching the object. Making it takes no
// strong reference, so the instance's own script threads may make one without ever becoming
// the instance's last owner. Values pushed as a bare `iface::Instance*` work too, but cannot
// tell that their instance has gone.
sol::object makeInstanceValue(lua_State* L, iface::Instance* instance);
sol::object makeInstanceValue(lua_State* L, const std::shared_ptr<iface::Instance>& instance);

// The callable that `bindEvent` hands to the event bus: it calls a Lua function with each
// event's value and text. A delivery enters the state under its engine's state lock and does
// nothing once the state has closed. Copies share one reference to the function, so copying
// never enters the state; the last copy releases the reference under the state lock, or leaves
// it to the state (which frees it when it closes) when the state has closed or another thread
// is inside it at that moment.
class LuaEventCallback {
public:
    // `mainThread` is the main thread of the state that `function` lives in: a coroutine's
    // thread may be collected once nothing refers to it, so nothing kept is anchored there.
    LuaEventCallback(lua_State* mainThread, const sol::function& function);

    void operator()(const pKValue& value, const std::string& text) const;

private:
    KeptLuaFunction function_;
};

}  // namespace tavrin::qx::internal
