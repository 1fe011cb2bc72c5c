/*
 * Checks how Lua values turn into C++ types, both as function arguments and through sol::object.
 * Plain callbacks and as<T>() convert leniently and fall back to an empty or zero value, while
 * callbacks wrapped in sol::protect and is<T>() check the type strictly. The fixtures register
 * small callbacks as Lua globals, and tables of Lua snippets then drive them through eval() and
 * run().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sol/sol.hpp>

#include "lua_fixture.h"

namespace tavrin::qx::test {
namespace {

struct Widget {
    int value = 7;
};
// Unrelated to Widget, so that a userdata of the wrong type can be offered where a Widget is
// expected.
struct Gadget {};

class SolConversionTest : public LuaFixture {
protected:
    SolConversionTest() {
        lua["asText"] = [](const std::string& text) { return text; };
        lua["asInt"] = [](int number) { return number; };
        lua["asInt64"] = [](long long number) { return number; };
        lua["asDouble"] = [](double number) { return number; };
        lua["asBool"] = [](bool flag) { return flag; };
        // sol::this_state is filled in by sol and uses up no Lua argument, so value is still
        // argument 1.
        lua["typeOf"] = [](sol::object value, sol::this_state state) {
            return sol::type_name(state, value.get_type());
        };
        // Lua receives the addresses of the fixture's members, not copies, which lets a test
        // compare a pointer read back with &widget.
        lua["widget"] = &widget;
        lua["gadget"] = &gadget;
    }

    Widget widget;
    Gadget gadget;
};

struct Case {
    const char* expression;
    const char* expected;
};

TEST_F(SolConversionTest, PlainArgumentsConvertLeniently) {
    // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. 4294967297 is 2^32 + 1, so a
    // 32-bit int keeps only the low bits, 1. Booleans follow Lua's truth rule, where 0 and '' are
    // true. They are wrapped in tostring because eval() reads its result as a string, and a bare
    // boolean would read as empty.
    const Case cases[] = {
        {"asText('abc')", "abc"},
        {"#asText('a\\0b')", "3"},
        {"asText(5)", "5"},
        {"asText(2.5)", "2.5"},
        {"asText(5.0)", "5.0"},
        {"asText(1e100)", "1e+100"},
        {"asText(nil)", ""},
        {"asText(true)", ""},
        {"asText({})", ""},
        {"asText()", ""},
        {"asInt(7)", "7"},
        {"asInt(2.5)", "3"},
        {"asInt(-2.5)", "-3"},
        {"asInt(1.4)", "1"},
        {"asInt('2.5')", "3"},
        {"asInt('x')", "0"},
        {"asInt(nil)", "0"},
        {"asInt(true)", "0"},
        {"asInt()", "0"},
        {"asInt(4294967297)", "1"},
        {"asInt64(4294967297)", "4294967297"},
        {"asInt(1, 2, 3)", "1"},
        {"asDouble(2.5)", "2.5"},
        {"asDouble('2.5')", "2.5"},
        {"asDouble(3)", "3.0"},
        {"asDouble('x')", "0.0"},
        {"asDouble({})", "0.0"},
        {"tostring(asBool(0))", "true"},
        {"tostring(asBool(''))", "true"},
        {"tostring(asBool(nil))", "false"},
        {"tostring(asBool(false))", "false"},
        {"tostring(asBool())", "false"},
        {"typeOf(1)", "number"},
        {"typeOf({})", "table"},
        {"typeOf(nil)", "nil"},
        {"typeOf()", "nil"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eval(c.expression), c.expected) << c.expression;
    }
}

// Wraps the callbacks in sol::protect, which turns a wrong argument into a Lua error. The counter
// shows whether a body ran at all, and lastInt what it received.
class SolVerifiedTest : public SolConversionTest {
protected:
    SolVerifiedTest() {
        lua["vText"] = sol::protect([this](const std::string&) { ++calls; });
        lua["vDouble"] = sol::protect([this](double) { ++calls; });
        lua["vInt"] = sol::protect([this](int number) {
            ++calls;
            lastInt = number;
        });
        lua["vBool"] = sol::protect([this](bool) { ++calls; });
        lua["vTable"] = sol::protect([this](sol::table) { ++calls; });
        lua["vFunction"] = sol::protect([this](sol::function) { ++calls; });
        lua["vPointer"] = sol::protect([this](Widget*) { ++calls; });
        lua["vReference"] = sol::protect([this](Widget&) { ++calls; });
        lua["vState"] = sol::protect([this](sol::this_state, int) { ++calls; });
    }

    int calls = 0;
    int lastInt = 0;
};

struct VerifiedCase {
    const char* call;
    bool accepted;
};

TEST_F(SolVerifiedTest, StrictChecksRefuseWithoutCalling) {
    // Strict concerns the Lua type, not the exact value: vInt takes 2.5 because it is a number,
    // but refuses '2'. A table argument also accepts userdata, and a function argument accepts nil
    // or a table with __call. nil passes for Widget*, where it can be a null pointer, but not for
    // Widget&.
    const VerifiedCase cases[] = {
        {"vText('x')", true},
        {"vText(5)", false},
        {"vText(nil)", false},
        {"vText()", false},
        {"vDouble(1.5)", true},
        {"vDouble('1.5')", false},
        {"vInt(2)", true},
        {"vInt(2.5)", true},
        {"vInt('2')", false},
        {"vBool(false)", true},
        {"vBool(0)", false},
        {"vBool(nil)", false},
        {"vTable({})", true},
        {"vTable(widget)", true},
        {"vTable('t')", false},
        {"vFunction(print)", true},
        {"vFunction(setmetatable({}, {__call = print}))", true},
        {"vFunction(nil)", true},
        {"vFunction({})", false},
        {"vFunction(1)", false},
        {"vPointer(widget)", true},
        {"vPointer(nil)", true},
        {"vPointer(gadget)", false},
        {"vPointer({})", false},
        {"vReference(widget)", true},
        {"vReference(nil)", false},
        {"vReference(gadget)", false},
        {"vState(1)", true},
        {"vState('1')", false},
        {"vInt(1, 'extra')", true},
    };
    for (const auto& c : cases) {
        // The counter is reset for each case, so a refused call must leave it at 0 and an accepted
        // one at exactly 1.
        calls = 0;
        auto result = run(c.call);
        EXPECT_EQ(result.valid(), c.accepted) << c.call;
        EXPECT_EQ(calls, c.accepted ? 1 : 0) << c.call;
    }
}

// Passing the strict check does not switch off rounding: 2.5 is accepted as a number and then
// arrives as 3.
TEST_F(SolVerifiedTest, AcceptedIntegersAreRounded) {
    ASSERT_TRUE(run("vInt(2.5)").valid());
    EXPECT_EQ(lastInt, 3);
}

TEST_F(SolVerifiedTest, ArgumentErrorNamesIndexAndTypes) {
    const std::string text = failureText("vDouble('1.5')");
    // Argument positions in the message count from 1, as in Lua.
    EXPECT_NE(text.find("stack index 1"), std::string::npos) << text;
    EXPECT_NE(text.find("number"), std::string::npos) << text;
    EXPECT_NE(text.find("string"), std::string::npos) << text;
}

TEST_F(SolVerifiedTest, NilFunctionArgumentGivesAnInvalidReference) {
    // Strict checking lets nil through as a function, so the body does run and the error comes
    // from calling the invalid reference. The callback returns that error's text, so the outer
    // call itself succeeds.
    lua["callIt"] = sol::protect([](sol::function f) {
        sol::protected_function call = f;
        sol::protected_function_result result = call();
        sol::error failure = result;
        return std::string(failure.what());
    });
    EXPECT_NE(eval("callIt(nil)").find("attempt to call a nil value"), std::string::npos);
}

// Values pushed into `probe`, and what the strict is<T>() and lenient as<T>() say of them.
struct ObjectCase {
    const char* expression;
    bool isInt;
    bool isDouble;
    bool isText;
    bool isBool;
    bool isNil;
    bool isWidget;
    bool isWidgetPointer;
};

TEST_F(SolConversionTest, ObjectIsChecksStrictly) {
    // No string conversion happens here: 1 is not text and '5' is not a number, though as<T>()
    // would convert either. 2.5 still counts as int. nil is not a Widget*, unlike in a protected
    // argument, where it is accepted.
    const ObjectCase cases[] = {
        {"nil", false, false, false, false, true, false, false},
        {"1", true, true, false, false, false, false, false},
        {"2.5", true, true, false, false, false, false, false},
        {"'s'", false, false, true, false, false, false, false},
        {"'5'", false, false, true, false, false, false, false},
        {"true", false, false, false, true, false, false, false},
        {"{}", false, false, false, false, false, false, false},
        {"widget", false, false, false, false, false, true, true},
        {"gadget", false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        auto result = run(std::string("return ") + c.expression);
        ASSERT_TRUE(result.valid()) << c.expression;
        // The object keeps its own reference to the value, apart from the stack slot owned by
        // result.
        sol::object value = result.get<sol::object>();
        EXPECT_EQ(value.is<int>(), c.isInt) << c.expression;
        EXPECT_EQ(value.is<double>(), c.isDouble) << c.expression;
        EXPECT_EQ(value.is<std::string>(), c.isText) << c.expression;
        EXPECT_EQ(value.is<bool>(), c.isBool) << c.expression;
        EXPECT_EQ(value.is<sol::lua_nil_t>(), c.isNil) << c.expression;
        EXPECT_EQ(value.is<Widget>(), c.isWidget) << c.expression;
        EXPECT_EQ(value.is<Widget*>(), c.isWidgetPointer) << c.expression;
        EXPECT_EQ(value == sol::lua_nil, c.isNil) << c.expression;
    }
}

TEST_F(SolConversionTest, ObjectAsConvertsLikePlainArguments) {
    sol::object half = sol::make_object(L, 2.5);
    // as<T>() rounds like a plain argument, giving 3 for 2.5.
    EXPECT_EQ(half.as<int>(), 3);
    EXPECT_EQ(half.as<std::string>(), "2.5");
    EXPECT_EQ(half.get_type(), sol::type::number);  // the held value was not converted

    sol::object text = sol::make_object(L, "7");
    EXPECT_EQ(text.as<int>(), 7);
    EXPECT_DOUBLE_EQ(text.as<double>(), 7.0);

    sol::object pointer = lua["widget"];
    // The same address comes back, so changes made through the pointer would reach the fixture's
    // widget.
    EXPECT_EQ(pointer.as<Widget*>(), &widget);
    EXPECT_EQ(pointer.as<Widget&>().value, 7);
}

}  // namespace
}  // namespace tavrin::qx::test
