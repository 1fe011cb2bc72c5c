/*
 * Checks what sol does when C++ calls Lua and keeps what comes back: error text, result slots on
 * the stack, registry references, nil comparisons and table access. Many tests run a chunk through
 * the fixture's run(), whose result object occupies Lua stack slots until it dies, so scopes and
 * declaration order decide the stack heights. The last two tests build their own sol::state,
 * because they depend on its panic function and default message handler, which the fixture's state
 * does not have.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <sol/sol.hpp>

#include "lua_fixture.h"

namespace tavrin::qx::test {
namespace {

using SolCallTest = LuaFixture;

TEST_F(SolCallTest, FailedCallCarriesTheErrorValueAsText) {
    // Strings and numbers become text, while tables, booleans and nil give an empty string. Level
    // 0 in the first case keeps Lua from prefixing the chunk position; error(42) needs no level,
    // because Lua adds a position only to string messages.
    const struct {
        const char* code;
        const char* text;
    } cases[] = {
        {"error('boom', 0)", "boom"}, {"error(42)", "42"}, {"error(2.0)", "2.0"}, {"error({})", ""},
        {"error(true)", ""},          {"error(nil)", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureText(c.code), c.text) << c.code;
    }
}

TEST_F(SolCallTest, CallingNonFunctionsFails) {
    lua["number"] = 3;
    // Storing a non-function in a protected_function does not fail here; the error appears only in
    // the result of the call.
    sol::protected_function missing = lua["missing"];
    sol::protected_function number = lua["number"];
    EXPECT_FALSE(missing.valid());
    EXPECT_TRUE(missing == sol::lua_nil);

    auto missingResult = missing();
    ASSERT_FALSE(missingResult.valid());
    sol::error missingError = missingResult;
    EXPECT_NE(std::string(missingError.what()).find("attempt to call a nil value"),
              std::string::npos);

    auto numberResult = number();
    ASSERT_FALSE(numberResult.valid());
    sol::error numberError = numberResult;
    EXPECT_NE(std::string(numberError.what()).find("attempt to call a number value"),
              std::string::npos);
}

TEST_F(SolCallTest, ResultsReadLikeArguments) {
    // Result offsets start at 0, so offset 1 reads 'x', and the trailing nil still counts as a
    // third result. Reading 2.5 as int rounds to 3 instead of truncating to 2.
    auto rounded = run("return 2.5, 'x', nil");
    ASSERT_TRUE(rounded.valid());
    EXPECT_EQ(rounded.return_count(), 3);
    EXPECT_EQ(rounded.get<int>(), 3);
    EXPECT_EQ(rounded.get<std::string>(1), "x");
    EXPECT_EQ(rounded.get_type(2), sol::type::lua_nil);
    int converted = rounded;
    EXPECT_EQ(converted, 3);

    // With no results, offset 0 has type none, yet lenient reads still give an empty string and 0.
    auto empty = run("return");
    ASSERT_TRUE(empty.valid());
    EXPECT_EQ(empty.return_count(), 0);
    EXPECT_EQ(empty.get_type(), sol::type::none);
    EXPECT_EQ(empty.get<std::string>(), "");
    EXPECT_EQ(empty.get<int>(), 0);
}

TEST_F(SolCallTest, ArgumentsArePassedInOrder) {
    ASSERT_TRUE(run("function join(...) return table.concat({...}, ',') end").valid());
    sol::protected_function join = lua["join"];
    EXPECT_EQ(join(1, "b", 2.5).get<std::string>(), "1,b,2.5");
}

// Results live on the stack in the order they were made and die in the reverse order.
TEST_F(SolCallTest, ResultsReleaseTheirSlotsWhenTheyDie) {
    const int base = lua_gettop(L);
    {
        auto outer = run("return 'a', 'b'");
        EXPECT_EQ(lua_gettop(L), base + 2);
        {
            auto inner = run("return 'c'");
            EXPECT_EQ(lua_gettop(L), base + 3);
            EXPECT_EQ(inner.get<std::string>(), "c");
        }
        EXPECT_EQ(lua_gettop(L), base + 2);
        EXPECT_EQ(outer.get<std::string>(1), "b");

        // The move hands over both slots. The new object dies first and pops them; outer dies next
        // and must pop nothing, or the height checked after the scope would fall below base.
        sol::protected_function_result moved = std::move(outer);
        EXPECT_EQ(moved.get<std::string>(), "a");
    }
    EXPECT_EQ(lua_gettop(L), base);
    {
        // A failed call also owns one slot, which holds the error value.
        auto failed = run("error('x')");
        EXPECT_EQ(lua_gettop(L), base + 1);
    }
    EXPECT_EQ(lua_gettop(L), base);
    {
        // Made by hand over two slots of which the first is the one result.
        lua_pushstring(L, "result");
        lua_pushstring(L, "scratch");
        // The last numbers are one result and two slots to pop, so the scratch string leaves the
        // stack with the result although it is not counted as one.
        const sol::protected_function_result made(L, base + 1, 1, 2, sol::call_status::ok);
        EXPECT_EQ(made.return_count(), 1);
        EXPECT_EQ(made.pop_count(), 2);
        EXPECT_EQ(made.get<std::string>(), "result");
    }
    EXPECT_EQ(lua_gettop(L), base);
}

TEST_F(SolCallTest, UnprotectedFunctionRunsInsideAProtectedCall) {
    ASSERT_TRUE(run("function twice(n) return n * 2 end").valid());
    // f has no protection of its own, so an error it raises travels out through this C++ callback
    // to the protected call made by run().
    lua["viaFunction"] = [](sol::function f, sol::object argument) {
        return f(argument).get<int>();
    };
    EXPECT_EQ(eval("viaFunction(twice, 21)"), "42");
    EXPECT_NE(failureText("viaFunction(error, 'inner')").find("inner"), std::string::npos);
}

// Whether a registry slot holds the same Lua value as `value`.
bool slotHolds(lua_State* L, int slot, const sol::object& value) {
    // Once luaL_unref has released a slot, it no longer holds the old value, so it compares
    // unequal to the table.
    lua_rawgeti(L, LUA_REGISTRYINDEX, slot);
    value.push(L);
    // The raw comparison tests identity and cannot be swayed by an __eq metamethod.
    const bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same;
}

TEST_F(SolCallTest, ReferencesOwnTheirRegistrySlots) {
    // keeper has a slot of its own, which keeps the table alive and comparable after the other
    // references are gone.
    sol::object keeper = lua.create_table();
    int originalSlot = 0;
    int copySlot = 0;
    {
        sol::reference original = keeper;
        // Each copy takes a separate slot; with a shared one, both destructors would release it.
        sol::reference copy = original;
        originalSlot = original.registry_index();
        copySlot = copy.registry_index();
        EXPECT_NE(originalSlot, copySlot);
        EXPECT_TRUE(slotHolds(L, originalSlot, keeper));
        EXPECT_TRUE(slotHolds(L, copySlot, keeper));
    }
    // Make no new reference between the end of the scope and these checks: luaL_ref reuses freed
    // slots, and one given the same table again would look unreleased.
    EXPECT_FALSE(slotHolds(L, originalSlot, keeper));
    EXPECT_FALSE(slotHolds(L, copySlot, keeper));

    int abandonedSlot = 0;
    {
        sol::reference abandoned = keeper;
        // The index has to be read before abandon(), which makes the reference forget its slot
        // without freeing it.
        abandonedSlot = abandoned.registry_index();
        abandoned.abandon();
        EXPECT_FALSE(abandoned.valid());
    }
    EXPECT_TRUE(slotHolds(L, abandonedSlot, keeper));
    // Nothing owns the abandoned slot any more, so the test releases it by hand.
    luaL_unref(L, LUA_REGISTRYINDEX, abandonedSlot);
}

TEST_F(SolCallTest, NilReferencesCompareEqualToNil) {
    EXPECT_TRUE(sol::object() == sol::lua_nil);
    EXPECT_TRUE(sol::make_object(L, sol::lua_nil) == sol::lua_nil);
    EXPECT_TRUE(sol::object(lua["missing"]) == sol::lua_nil);
    EXPECT_TRUE(lua["missing"] == sol::lua_nil);
    EXPECT_TRUE(sol::make_object(L, 0) != sol::lua_nil);
    EXPECT_EQ(sol::make_object(L, false).get_type(), sol::type::boolean);
}

// A missing field has no type, while an object read from it holds nil; an object made empty
// holds nothing, not even nil.
TEST_F(SolCallTest, MissingFieldsAndEmptyObjectsAreNotNilValues) {
    ASSERT_TRUE(run("present = false").valid());
    EXPECT_EQ(lua["missing"].get_type(), sol::type::none);
    EXPECT_EQ(lua["present"].get_type(), sol::type::boolean);
    EXPECT_TRUE(lua["present"] != sol::lua_nil);
    EXPECT_FALSE(lua["missing"] != sol::lua_nil);

    sol::object read = lua["missing"];
    EXPECT_EQ(read.get_type(), sol::type::lua_nil);
    EXPECT_TRUE(read.is<sol::lua_nil_t>());
    // Both empty objects fail this check although an empty object compares equal to nil:
    // operator== accepts the absence of a value, is<sol::lua_nil_t>() wants a real nil.
    EXPECT_FALSE(sol::object().is<sol::lua_nil_t>());
    EXPECT_FALSE(sol::object(sol::lua_nil).is<sol::lua_nil_t>());
}

#ifdef QX_SOL2_SUBSET
// sol2 reads through a null state here; the subset refuses instead.
TEST_F(SolCallTest, AskingTheTypeOfAnObjectWithoutStateFails) {
    EXPECT_THROW((void)sol::object().get_type(), sol::error);
    EXPECT_THROW((void)sol::object(sol::lua_nil).get_type(), sol::error);
}
#endif

TEST_F(SolCallTest, TablesReadAndWriteThroughMetamethods) {
    sol::table made = lua.create_table();
    made["name"] = "widget";
    // Arguments are taken as key and value pairs: count = 3, then [1] = "first". Only the latter
    // adds to size(), which leaves out string keys.
    made.set("count", 3, 1, "first");
    lua["made"] = made;
    EXPECT_TRUE(holds("made.name == 'widget' and made.count == 3 and made[1] == 'first'"));
    EXPECT_EQ(made.get<std::string>("name"), "widget");
    EXPECT_EQ(made.size(), 1u);

    lua["nested"] = lua.create_table();
    lua["nested"]["inner"] = 5;
    EXPECT_EQ(lua["nested"]["inner"].get<int>(), 5);

    ASSERT_TRUE(
        run("fallback = setmetatable({}, {__index = function(_, k) return k .. '!' end})").valid());
    sol::table fallback = lua["fallback"];
    EXPECT_EQ(fallback.get<std::string>("hi"), "hi!");

    sol::table created(L, sol::create);
    EXPECT_EQ(created.get_type(), sol::type::table);
}

TEST_F(SolCallTest, ForEachVisitsEveryPair) {
    ASSERT_TRUE(run("entries = {10, 20, 30, key = 'value'}").valid());
    sol::table entries = lua["entries"];
    EXPECT_EQ(entries.size(), 3u);
    int sum = 0;
    std::string text;
    const int base = lua_gettop(L);
    // Lua promises no traversal order for pairs, so the numbers are summed (10 + 20 + 30 = 60)
    // instead of compared one by one.
    entries.for_each([&](const sol::object& key, const sol::object& value) {
        if (key.get_type() == sol::type::number) {
            sum += value.as<int>();
        } else {
            text = key.as<std::string>() + "=" + value.as<std::string>();
        }
    });
    EXPECT_EQ(lua_gettop(L), base);
    EXPECT_EQ(sum, 60);
    EXPECT_EQ(text, "key=value");
}

TEST(SolStateTest, PanicThrowsSolError) {
    sol::state lua;
    // With no protected call active, lua_error reaches the panic function, which has to throw: if
    // it returned, Lua would abort the process.
    lua_pushstring(lua.lua_state(), "outside any protected call");
    try {
        lua_error(lua.lua_state());
        FAIL() << "lua_error returned";
    } catch (const sol::error& failure) {
        EXPECT_NE(std::string(failure.what()).find("outside any protected call"),
                  std::string::npos);
    }
}

TEST(SolStateTest, DefaultHandlerAddsATraceback) {
    sol::state lua;
    lua.open_libraries(sol::lib::base);
    ASSERT_EQ(luaL_loadstring(lua.lua_state(), "error('with handler', 0)"), LUA_OK);
    // The function object takes its own reference to the chunk, so the stack copy can be popped
    // before the call.
    sol::protected_function chunk(lua.lua_state(), -1);
    lua_pop(lua.lua_state(), 1);
    auto result = chunk();
    ASSERT_FALSE(result.valid());
    sol::error failure = result;
    const std::string text = failure.what();
    // The message must come first, with the traceback after it; level 0 in the chunk keeps a
    // position from being put in front.
    EXPECT_EQ(text.find("with handler"), 0u) << text;
    EXPECT_NE(text.find("stack traceback"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavrin::qx::test
