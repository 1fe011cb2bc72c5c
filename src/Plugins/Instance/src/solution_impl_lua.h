#pragma once

// Script-side helpers of the `solution` usertype that other components share: `solution` values
// that notice when their solution is gone, and recognising stored closures whose Lua state has
// closed.

#include <memory>

#include <sol/forward.hpp>

#include "qx/iface/solution.h"
#include "qx/iface/ui_callback.h"

struct lua_State;

namespace tavrin::qx::internal {

// A `solution` value for scripts, made in the state of `L`: nil for a null solution. The value
// remembers its solution weakly, so an operation called on it after the solution is gone raises
// the Lua error "solution no longer exists" instead of touching the object.
sol::object makeSolutionValue(lua_State* L, const std::shared_ptr<iface::Solution>& solution);

// True when the handler was made by a script whose Lua state has closed since: it can never
// answer again, so it no longer holds its name.
bool hasClosedState(const module::uiHandler& handler);
bool hasClosedState(const ui::configMenuHandler& handler);

}  // namespace tavrin::qx::internal
