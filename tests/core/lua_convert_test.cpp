#include "qx/lua_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sol/sol.hpp>

#include "lua_test_support.h"

namespace tavrin::qx {
namespace {

using api::lua::fromSolObject;
using api::lua::fromSolObjectForTree;
using api::lua::getSolTable;
using api::lua::kMaxDepth;
using api::lua::toSolObject;

// JSON text tells Int from Double ("2" and "2.0") and List from Map, which KValue's own
// comparison does not.
std::string typedText(const KValue& value) {
    return value.toJson().dump();
}

KValue fromJsonText(const std::string& text) {
    return KValue::fromJson(nlohmann::json::parse(text));
}

// The value of the Lua expression `expression`, converted.
KValue convertLua(lua_State* L, const std::string& expression) {
    EXPECT_EQ(test::runLua(L, "converted = " + expression), "") << expression;
    lua_getglobal(L, "converted");
    sol::object object(L, -1);
    lua_pop(L, 1);
    const int top = lua_gettop(L);
    KValue value = fromSolObject(object);
    EXPECT_EQ(lua_gettop(L), top);
    return value;
}

// Makes `value` the Lua global "v" and evaluates the Lua condition `check` on it.
std::string checkInLua(lua_State* L, const KValue& value, const std::string& check) {
    const int top = lua_gettop(L);
    sol::object object = toSolObject(value, L);
    EXPECT_EQ(lua_gettop(L), top);
    object.push();
    lua_setglobal(L, "v");
    return test::runLua(L, "assert(" + check + ")");
}

TEST(LuaConvertTest, FromLua) {
    struct Case {
        const char* lua;
        const char* json;
    };
    const Case cases[] = {
        {"nil", "null"},
        {"true", "true"},
        {"42", "42"},
        {"math.mininteger", "-9223372036854775808"},
        {"2.0", "2.0"},
        {"-0.25", "-0.25"},
        {"'text'", R"("text")"},
        {"function() end", "null"},
        {"io.stdout", "null"},
        {"coroutine.create(function() end)", "null"},
        {"{}", "{}"},
        {"{10, 'x', false}", R"([10,"x",false])"},
        {"{[2] = 'b', [1] = 'a'}", R"(["a","b"])"},
        {"{[1] = 1, [3] = 3}", R"({"1":1,"3":3})"},
        {"{[0] = 0, [1] = 1}", R"({"0":0,"1":1})"},
        {"{[-1] = 'negative'}", R"({"-1":"negative"})"},
        {"{1, 2, name = 'n'}", R"({"1":1,"2":2,"name":"n"})"},
        {"{[1.5] = 'float key'}", R"({"1.5":"float key"})"},
        {"{[true] = 1, [print] = 2, kept = 3}", R"({"kept":3})"},
        {"{[1] = 'number', ['1'] = 'text'}", R"({"1":"text"})"},
        {"{f = print, list = {print}}", R"({"f":null,"list":[null]})"},
        {"{a = {b = {c = {1.5}}}}", R"({"a":{"b":{"c":[1.5]}}})"},
    };
    test::PlainLuaState lua;
    for (const auto& c : cases) {
        EXPECT_EQ(typedText(convertLua(lua.get(), c.lua)), c.json) << c.lua;
    }
}

TEST(LuaConvertTest, FromLuaKeepsWholeStrings) {
    test::PlainLuaState lua;
    EXPECT_EQ(convertLua(lua.get(), R"("a\0b")").getValueOr(std::string()), std::string("a\0b", 3));
}

TEST(LuaConvertTest, ToLua) {
    struct Case {
        KValue value;
        const char* check;
    };
    KValue::List withHole{std::make_shared<KValue>(1), std::make_shared<KValue>(),
                          std::make_shared<KValue>(3)};
    KValue::Map withUndefined{{"a", std::make_shared<KValue>(1)}, {"b", nullptr}};
    const Case cases[] = {
        {KValue(), "v == nil"},
        {KValue(true), "v == true"},
        {KValue(7), "math.type(v) == 'integer' and v == 7"},
        {KValue(2.0), "math.type(v) == 'float' and v == 2.0"},
        {KValue(std::string("a\0b", 3)), "v == 'a\\0b'"},
        {KValue(withHole), "v[1] == 1 and v[2] == nil and v[3] == 3"},
        {KValue(withUndefined), "v.a == 1 and next(v, 'a') == nil and next(v) == 'a'"},
        {fromJsonText(R"({"m":{"n":[true]}})"), "v.m.n[1] == true"},
    };
    test::PlainLuaState lua;
    for (const auto& c : cases) {
        EXPECT_EQ(checkInLua(lua.get(), c.value, c.check), "") << c.check;
    }
}

TEST(LuaConvertTest, RoundTripsThroughLua) {
    struct Case {
        const char* json;
        const char* back;  // what comes back when it differs
    };
    const Case cases[] = {
        {"null", nullptr},
        {"false", nullptr},
        {"-12", nullptr},
        {"3.0", nullptr},
        {R"("")", nullptr},
        {"{}", nullptr},
        {R"({"a":[1,2.5,"x",true],"b":{"c":{},"d":-1}})", nullptr},
        {"[[1,[2,[3]]],{}]", nullptr},
        {"[]", "{}"},
        {"[1,null,3]", R"({"1":1,"3":3})"},
        {R"({"gone":null,"kept":1})", R"({"kept":1})"},
    };
    test::PlainLuaState lua;
    for (const auto& c : cases) {
        const KValue original = fromJsonText(c.json);
        const KValue back = fromSolObject(toSolObject(original, lua.get()));
        EXPECT_EQ(typedText(back), c.back ? c.back : c.json) << c.json;
    }
}

// How many tables deep a converted value goes, following the first child of each list.
int nestingOf(const KValue& value) {
    if (const auto* list = value.getList(); list && !list->empty() && list->front()) {
        return 1 + nestingOf(*list->front());
    }
    return value.isList() || value.isMap() ? 1 : 0;
}

TEST(LuaConvertTest, CyclesAndDeepNestingEndInUndefined) {
    test::PlainLuaState lua;
    EXPECT_EQ(typedText(convertLua(lua.get(),
                                   "(function() local t = {} t.self = t "
                                   "t.inner = {t} return t end)()")),
              R"({"inner":[null],"self":null})");
    EXPECT_EQ(typedText(convertLua(lua.get(),
                                   "(function() local s = {1} "
                                   "return {a = s, b = s} end)()")),
              R"({"a":[1],"b":[1]})");

    const KValue deep = convertLua(lua.get(),
                                   "(function() local t = {} for i = 1, 100 do t = {t} end "
                                   "return t end)()");
    EXPECT_EQ(nestingOf(deep), kMaxDepth + 1);

    KValue built{KValue::List{}};
    for (int level = 0; level < 100; ++level) {
        built = KValue(KValue::List{std::make_shared<KValue>(std::move(built))});
    }
    EXPECT_EQ(checkInLua(lua.get(), built, "true"), "");
    EXPECT_EQ(nestingOf(fromSolObject(toSolObject(built, lua.get()))), kMaxDepth + 1);
}

TEST(LuaConvertTest, ForATreeAValueStaysWithinItsBoundsOrIsRefused) {
    test::PlainLuaState lua;
    const std::string nodes = std::to_string(api::lua::kMaxTreeValueNodes);
    const std::string levels = std::to_string(kMaxTreeDepth);
    // A list of n numbers has n + 1 nodes.
    const std::string list = "(function(n) local t = {} for i = 1, n do t[i] = i end return t end)";
    struct Case {
        const char* name;
        std::string lua;
        std::size_t segments;
        std::string refusal;  // a fragment of the error text; empty when converted
    };
    const Case cases[] = {
        {"a scalar", "'text'", 1, ""},
        {"as many nodes as allowed",
         list + "(" + std::to_string(api::lua::kMaxTreeValueNodes - 1) + ")", 1, ""},
        {"one node more", list + "(" + nodes + ")", 1, nodes},
        {"tables shared along a million paths",
         "(function() local t = {} for i = 1, 20 do t = {t, t} end return t end)()", 1, nodes},
        {"reaching the last level", "{ a = { b = 1 } }", kMaxTreeDepth - 3, ""},
        {"one level deeper", "{ a = { b = 1 } }", kMaxTreeDepth - 2, levels},
        {"a key with no level left", "1", kMaxTreeDepth, levels},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_EQ(test::runLua(lua.get(), "converted = " + testCase.lua), "");
        lua_getglobal(lua.get(), "converted");
        const sol::object object(lua.get(), -1);
        lua_pop(lua.get(), 1);
        const int top = lua_gettop(lua.get());
        const auto converted = fromSolObjectForTree(object, testCase.segments);
        EXPECT_EQ(lua_gettop(lua.get()), top);
        if (testCase.refusal.empty()) {
            ASSERT_TRUE(converted.has_value()) << converted.error();
            EXPECT_TRUE(*converted == fromSolObject(object));
        } else {
            ASSERT_FALSE(converted.has_value());
            EXPECT_NE(converted.error().find(testCase.refusal), std::string::npos)
                << converted.error();
        }
    }
}

TEST(LuaConvertTest, NoStateGivesUndefined) {
    EXPECT_TRUE(fromSolObject(sol::object()).isUndefined());
}

TEST(LuaConvertTest, SolTableIsASequenceOfFloats) {
    test::PlainLuaState lua;
    sol::table table = getSolTable({1.5f, 2.0f, -3.25f}, lua.get());
    table.push();
    lua_setglobal(lua.get(), "t");
    EXPECT_EQ(test::runLua(lua.get(),
                           "assert(#t == 3 and t[1] == 1.5 and t[3] == -3.25 and "
                           "math.type(t[2]) == 'float')"),
              "");
    EXPECT_EQ(fromSolObject(getSolTable({}, lua.get())).getMap()->size(), 0u);
}

}  // namespace
}  // namespace tavrin::qx
