#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include <sol/sol.hpp>

#include "lua_fixture.h"

namespace tavrin::qx::test {
namespace {

struct Widget {
    int value = 7;
    int getValue() const { return value; }
    void setValue(int next) { value = next; }
};
struct Gadget {};

class SolBindingTest : public LuaFixture {
protected:
    SolBindingTest() {
        lua.new_usertype<Widget>("widget");
        lua["widget"]["getValue"] = &Widget::getValue;
        lua["widget"]["checkedGetValue"] = sol::protect(&Widget::getValue);
        lua["w"] = &widget;
        lua["g"] = &gadget;
    }

    Widget widget;
    Gadget gadget;
};

TEST_F(SolBindingTest, MemberBindingRefusesNilOrForeignSelf) {
    const char* calls[] = {
        "widget.getValue()",         "widget.getValue(nil)",        "widget.getValue(5)",
        "widget.getValue({})",       "widget.getValue(g)",          "widget.checkedGetValue(nil)",
        "widget.checkedGetValue(g)", "widget.checkedGetValue('w')",
    };
    for (const char* call : calls) {
        EXPECT_FALSE(run(call).valid()) << call;
    }
    EXPECT_EQ(eval("w:getValue()"), "7");
    EXPECT_EQ(eval("widget.getValue(w)"), "7");
}

TEST_F(SolBindingTest, ExceptionsFromPlainBindingsBecomeLuaErrorsWithTheirText) {
    lua["throwStd"] = [] { throw std::runtime_error("std text"); };
    lua["throwCString"] = [] { throw "c text"; };
    lua["throwString"] = [] { throw std::string("string text"); };
    lua["widget"]["throwMember"] = +[](Widget&) { throw std::logic_error("member text"); };
    const struct {
        const char* code;
        const char* text;
    } cases[] = {
        {"throwStd()", "std text"},
        {"throwCString()", "c text"},
        {"throwString()", "string text"},
        {"w:throwMember()", "member text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureText(c.code), c.text) << c.code;
        // Inside Lua too: the error value is exactly the text, with no position prefix.
        EXPECT_TRUE(holds(std::string("select(2, pcall(function() ") + c.code + " end)) == '" +
                          c.text + "'"))
            << c.code;
    }
}

TEST_F(SolBindingTest, ExceptionsFromVerifiedBindingsAreNotTranslated) {
    lua["verifiedThrow"] = sol::protect([](int) { throw std::runtime_error("lost"); });
    auto result = run("verifiedThrow(1)");
    EXPECT_FALSE(result.valid());
    EXPECT_NE(result.status(), sol::call_status::runtime);
}

// A Lua error raised in a binding is a C++ throw here, so it runs the destructors of the
// frames it crosses. With the C build of Lua it would jump over them.
TEST_F(SolBindingTest, LuaErrorUnwindsThroughNativeFrames) {
    bool destroyed = false;
    struct Guard {
        bool* flag;
        ~Guard() { *flag = true; }
    };
    lua["raise"] = [&destroyed](sol::this_state state) {
        Guard guard{&destroyed};
        luaL_error(state, "raised on purpose");
    };
    EXPECT_NE(failureText("raise()").find("raised on purpose"), std::string::npos);
    EXPECT_TRUE(destroyed);
}

TEST_F(SolBindingTest, OverloadsDispatchOnExactArityAndStrictTypes) {
    lua["pick"] =
        sol::protect(sol::overload([](int number) { return "int " + std::to_string(number); },
                                   [](const std::string& text) { return "text " + text; },
                                   [](int a, int b) { return "pair " + std::to_string(a + b); }));
    lua["widget"]["value"] =
        sol::protect(sol::overload(&Widget::getValue, [](Widget& self, int next) {
            self.setValue(next);
            return self.getValue() * 10;
        }));
    const struct {
        const char* call;
        const char* result;
    } cases[] = {
        {"pick(1)", "int 1"},     {"pick(1.5)", "int 2"}, {"pick('5')", "text 5"},
        {"pick(1, 2)", "pair 3"}, {"w:value()", "7"},     {"w:value(4)", "40"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eval(c.call), c.result) << c.call;
    }
    for (const char* call : {"pick()", "pick(1, 2, 3)", "pick({})", "pick(true)", "pick(1, 'x')"}) {
        EXPECT_FALSE(run(call).valid()) << call;
    }
}

struct Tracked {
    std::shared_ptr<int> token;
    int mark() const { return 5; }
};

TEST_F(SolBindingTest, ResultsArePushedByType) {
    static Widget shared;
    lua.new_usertype<Tracked>("tracked");
    lua["tracked"]["mark"] = &Tracked::mark;
    auto token = std::make_shared<int>(0);
    lua["rText"] = [] { return std::string("a\0b", 3); };
    lua["rBool"] = [] { return true; };
    lua["rInt"] = [] { return 42; };
    lua["rFloat"] = [] { return 7.5f; };
    lua["rFloatOne"] = [] { return 1.0f; };
    lua["rVoid"] = [] {};
    lua["rPointer"] = [] { return &shared; };
    lua["rNull"] = []() -> Widget* { return nullptr; };
    lua["rObject"] = [] { return sol::object(); };
    lua["rTable"] = [](sol::this_state state) {
        sol::table made = sol::state_view(state).create_table();
        made["k"] = 1;
        return made;
    };
    lua["rValue"] = [token] { return Tracked{token}; };
    lua["rTuple"] = [] { return std::make_tuple(1, std::string("two")); };
    const char* checks[] = {
        "#rText() == 3",
        "rBool() == true",
        "math.type(rInt()) == 'integer' and rInt() == 42",
        "math.type(rFloat()) == 'float' and rFloat() == 7.5",
        "tostring(rFloatOne()) == '1.0'",
        "select('#', rVoid()) == 0",
        "rPointer():getValue() == 7",
        "select('#', rNull()) == 1 and rNull() == nil",
        "select('#', rObject()) == 1 and rObject() == nil",
        "rTable().k == 1",
        "rValue():mark() == 5",
        "select('#', rTuple()) == 2 and select(2, rTuple()) == 'two'",
    };
    for (const char* check : checks) {
        EXPECT_TRUE(holds(check)) << check;
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(token.use_count(), 2);  // ours and the closure's: every value was collected
}

TEST_F(SolBindingTest, FunctionsAddedToTheUsertypeTableAreAlsoMethods) {
    EXPECT_EQ(lua["widget"].get_type(), sol::type::table);
    sol::table methods = lua["widget"];
    methods.set_function("doubled", [](Widget& self) { return self.value * 2; });
    EXPECT_EQ(eval("w:doubled()"), "14");
    EXPECT_EQ(eval("widget.doubled(w)"), "14");
    lua["widget"]["setValue"] = &Widget::setValue;
    ASSERT_TRUE(run("w:setValue(9)").valid());
    EXPECT_EQ(widget.value, 9);
    EXPECT_FALSE(run("for _ in pairs(widget) do end").valid()) << "sol2 refuses pairs here";
}

struct Base {
    int id() const { return 1; }
};
struct Derived : Base {};

// The static type a pointer is pushed with decides its usertype.
TEST_F(SolBindingTest, UsertypesOfDifferentStaticTypesDoNotMix) {
    Derived derived;
    lua.new_usertype<Base>("base");
    lua["base"]["id"] = &Base::id;
    lua["asDerived"] = &derived;
    lua["asBase"] = static_cast<Base*>(&derived);
    lua["takeBase"] = sol::protect([](Base*) { return true; });

    sol::object asDerived = lua["asDerived"];
    sol::object asBase = lua["asBase"];
    EXPECT_FALSE(asDerived.is<Base>());
    EXPECT_TRUE(asDerived.is<Derived>());
    EXPECT_TRUE(asBase.is<Base>());
    EXPECT_FALSE(asBase.is<Derived>());
    EXPECT_FALSE(sol::object(lua["w"]).is<Base>());

    EXPECT_EQ(eval("asBase:id()"), "1");
    EXPECT_FALSE(run("return base.id(asDerived)").valid());
    EXPECT_FALSE(run("return takeBase(asDerived)").valid());
    EXPECT_FALSE(run("return takeBase(w)").valid());
    EXPECT_TRUE(holds("takeBase(asBase)"));
}

TEST_F(SolBindingTest, StatefulLambdasLiveAsLongAsTheirState) {
    auto token = std::make_shared<int>(0);
    {
        lua_State* other = luaL_newstate();
        {
            sol::state_view view(other);
            view["keep"] = [token] { return *token; };
            EXPECT_EQ(token.use_count(), 2);
        }
        lua_close(other);
    }
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(SolBindingTest, StateParametersTakeNoArgument) {
    lua["threads"] = [](sol::this_state calling, sol::this_main_state main, int number) {
        return std::make_tuple(calling.L == main.L, number);
    };
    EXPECT_TRUE(holds("select(2, threads(4)) == 4"));
    EXPECT_TRUE(holds("threads(4) == true"));
    EXPECT_TRUE(holds("coroutine.wrap(function() return threads(0) end)() == false"));
}

}  // namespace
}  // namespace tavrin::qx::test
