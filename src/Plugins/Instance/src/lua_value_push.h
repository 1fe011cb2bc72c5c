#pragma once

// Pushing a value onto a Lua stack for a call made from native code.

#include "qx/kvalue.h"

struct lua_State;

namespace tavrin::qx::internal {

// Pushes `value` as toSolObject would make it. A scalar is pushed directly, without the
// registry reference that a sol::object costs; a Map or a List goes through the conversion.
void pushKValue(lua_State* L, const KValue& value);

}  // namespace tavrin::qx::internal
