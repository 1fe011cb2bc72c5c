#pragma once

// Conversions between values and the Lua stack, shared by the public conversions and the
// script engine's calls. They raise no Lua error of their own; Lua may raise memory errors.

#include <lua.h>

#include <string>

#include "qx/kvalue.h"

namespace tavrin::qx::internal {

// Puts the stack back to its height at construction, on every way out.
class StackRestorer {
public:
    explicit StackRestorer(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
    ~StackRestorer() { lua_settop(L_, top_); }
    StackRestorer(const StackRestorer&) = delete;
    StackRestorer& operator=(const StackRestorer&) = delete;

    int top() const { return top_; }

private:
    lua_State* L_;
    int top_;
};

// Pushes exactly one value.
void pushValue(lua_State* L, const KValue& value);

// Reads the value at `index`, leaving the stack as it was.
KValue readValue(lua_State* L, int index);

// The text of an error value: a string, or a number as Lua writes it, or else a note naming
// its type. Calls no metamethod, so it is safe outside a protected call. Leaves the stack as
// it was.
std::string errorText(lua_State* L, int index);

}  // namespace tavrin::qx::internal
