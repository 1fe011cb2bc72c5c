#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <sol/sol.hpp>

namespace tavrin::qx::test {

// A state made the way the core makes its script states: standard libraries, a panic
// function that throws, and no default message handler (so error values arrive as they
// were raised).
class LuaFixture : public ::testing::Test {
protected:
    sol::protected_function_result run(const std::string& code) {
        EXPECT_EQ(luaL_loadstring(L, code.c_str()), LUA_OK) << code;
        sol::protected_function chunk(L, -1);
        lua_pop(L, 1);
        return chunk();
    }

    // The text of the first result of `return <expression>`, or the error text.
    std::string eval(const std::string& expression) {
        auto result = run("return " + expression);
        if (!result.valid()) {
            sol::error failure = result;
            return std::string("error: ") + failure.what();
        }
        return result.get<std::string>();
    }

    // Whether `return <expression>` ran and gave true.
    bool holds(const std::string& expression) {
        auto result = run("return " + expression);
        if (!result.valid()) {
            sol::error failure = result;
            ADD_FAILURE() << expression << ": " << failure.what();
            return false;
        }
        return result.get<bool>();
    }

    std::string failureText(const std::string& code) {
        auto result = run(code);
        if (result.valid()) {
            return "(no failure)";
        }
        sol::error failure = result;
        return failure.what();
    }

private:
    static int throwingPanic(lua_State* state) {
        const char* message = lua_tostring(state, -1);
        throw std::runtime_error(message != nullptr ? message : "");
    }
    struct Closer {
        void operator()(lua_State* state) const { lua_close(state); }
    };

    std::unique_ptr<lua_State, Closer> owned_{[] {
        lua_State* state = luaL_newstate();
        luaL_openlibs(state);
        lua_atpanic(state, &throwingPanic);
        return state;
    }()};

protected:
    lua_State* L = owned_.get();
    // Declared after the owner so that it goes first: views must not outlive the state.
    sol::state_view lua{L};
};

}  // namespace tavrin::qx::test
