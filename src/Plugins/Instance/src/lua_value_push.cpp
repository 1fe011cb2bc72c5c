/*
 * Turns one KValue into one value on top of the Lua stack, choosing the push by the type it
 * reports, so integers and doubles stay distinct in Lua.
 */
#include "lua_value_push.h"

#include <cstdint>
#include <string>

#include <sol/sol.hpp>

#include "qx/lua_convert.h"

namespace tavrin::qx::internal {

// The caller provides the free stack slot, since the scalar pushes do not check for one.
void pushKValue(lua_State* L, const KValue& value) {
    switch (value.getType()) {
        case KValueType::Undefined:
            lua_pushnil(L);
            return;
        case KValueType::Bool:
            lua_pushboolean(L, value.getValueOr(false) ? 1 : 0);
            return;
        case KValueType::Int:
            lua_pushinteger(L, value.getValueOr<std::int64_t>(0));
            return;
        case KValueType::Double:
            lua_pushnumber(L, value.getValueOr(0.0));
            return;
        case KValueType::String: {
            const std::string text = value.getValueOr(std::string());
            // Passing the length keeps text with zero bytes whole.
            lua_pushlstring(L, text.data(), text.size());
            return;
        }
        case KValueType::Map:
        case KValueType::List:
            break;
    }
    api::lua::toSolObject(value, L).push(L);
}

}  // namespace tavrin::qx::internal
