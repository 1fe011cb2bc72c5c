#pragma once

// Script-side helper of the `solution` usertype that other components share: `solution` values
// that notice when their solution is gone.

#include <memory>

#include <sol/forward.hpp>

#include "qx/iface/solution.h"

struct lua_State;

namespace tavrin::qx::internal {

// A `solution` value for scripts, made in the state of `L`: nil for a null solution. The value
// remembers its solution weakly, so an operation called on it after the solution is gone raises
// the Lua error "solution no longer exists" instead of touching the object.
sol::object makeSolutionValue(lua_State* L, const std::shared_ptr<iface::Solution>& solution);

}  // namespace tavrin::qx::internal
