// Lua to value and back: any Lua value converts without disturbing the stack, and once a value
// has been through Lua (which drops what has no Lua form, such as the holes of a list) it goes
// through again unchanged (NaN, never equal to itself, compares as JSON text, where it is null).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <sol/sol.hpp>

#include "fuzz_input.h"
#include "qx/kvalue.h"
#include "qx/lua_convert.h"

namespace {

struct Closer {
    void operator()(lua_State* L) const { lua_close(L); }
};

lua_State* state() {
    static const std::unique_ptr<lua_State, Closer> owned{[] {
        lua_State* L = luaL_newstate();
        lua_atpanic(L, &tavrin::qx::fuzz::throwingPanic);
        return L;
    }()};
    return owned.get();
}

std::string jsonText(const tavrin::qx::KValue& value) {
    return value.toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin::qx;
    lua_State* L = state();
    {
        fuzz::FuzzInput input(data, size);
        fuzz::pushValue(L, input, sol::object());
        const sol::object pushed(L, -1);
        lua_pop(L, 1);
        const int top = lua_gettop(L);
        const KValue value = api::lua::fromSolObject(pushed);
        const KValue once = api::lua::fromSolObject(api::lua::toSolObject(value, L));
        const KValue twice = api::lua::fromSolObject(api::lua::toSolObject(once, L));
        if (lua_gettop(L) != top || (!(once == twice) && jsonText(once) != jsonText(twice))) {
            std::abort();
        }
    }
    lua_settop(L, 0);
    lua_gc(L, LUA_GCCOLLECT);
    return 0;
}
