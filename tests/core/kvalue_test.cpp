#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qx/kvalue.h"

namespace tavrin::qx {
namespace {

using nlohmann::json;

pKValue value(const char* text) {
    return std::make_shared<KValue>(KValue::fromJson(json::parse(text)));
}

json asJson(const pKValue& node) {
    return node ? node->toJson() : json("<null pointer>");
}

struct MergeCase {
    const char* name;
    const char* base;
    const char* other;
    const char* merged;
};

const MergeCase kMergeCases[] = {
    {"maps merge key by key", R"({"a":1,"b":{"x":1,"y":2}})", R"({"b":{"y":3,"z":4},"c":5})",
     R"({"a":1,"b":{"x":1,"y":3,"z":4},"c":5})"},
    {"a scalar replaces a map", R"({"a":{"x":1}})", R"({"a":7})", R"({"a":7})"},
    {"a map replaces a scalar", R"({"a":7})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
    {"lists are replaced whole", R"({"a":[1,2,3]})", R"({"a":[9]})", R"({"a":[9]})"},
    {"an undefined value keeps the base", R"({"a":1,"b":{"x":1}})", R"({"a":null,"b":null})",
     R"({"a":1,"b":{"x":1}})"},
    {"an undefined value is added when absent", R"({"a":1})", R"({"n":null})",
     R"({"a":1,"n":null})"},
    {"an undefined other keeps everything", R"({"a":1})", "null", R"({"a":1})"},
    {"an other that is not a map wins", R"({"a":1})", "[1,2]", "[1,2]"},
    {"a base that is not a map loses", "5", R"({"a":1})", R"({"a":1})"},
};

TEST(KValueTest, MergeLaysOtherOverThis) {
    for (const auto& testCase : kMergeCases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(asJson(value(testCase.base)->merge(value(testCase.other))),
                  json::parse(testCase.merged));
    }
}

TEST(KValueTest, MergeLeavesBothSidesUntouchedAndSharesNothing) {
    const auto base = value(R"({"a":{"x":1},"keep":[1]})");
    const auto other = value(R"({"a":{"y":2},"new":{"z":3}})");

    const auto merged = base->merge(other);
    (*merged)[{"a", "x"}]->setValue(KValue(100));
    (*merged)[{"new", "z"}]->setValue(KValue(100));
    merged->getMap()->at("keep")->getList()->clear();

    EXPECT_EQ(asJson(base), json::parse(R"({"a":{"x":1},"keep":[1]})"));
    EXPECT_EQ(asJson(other), json::parse(R"({"a":{"y":2},"new":{"z":3}})"));
    EXPECT_EQ(asJson(base->merge(nullptr)), asJson(base));
}

struct DiffCase {
    const char* name;
    const char* current;
    const char* base;
    const char* changes;
    const char* changesWithRemoved;
};

const DiffCase kDiffCases[] = {
    {"equal maps", R"({"a":1,"b":{"x":[1,2]}})", R"({"a":1,"b":{"x":[1,2]}})", "{}", "{}"},
    {"a changed scalar", R"({"a":1,"b":2})", R"({"a":1,"b":3})", R"({"b":2})", R"({"b":2})"},
    {"a key new to base", R"({"a":1,"n":{"x":1}})", R"({"a":1})", R"({"n":{"x":1}})",
     R"({"n":{"x":1}})"},
    {"only what changed in a nested map", R"({"m":{"x":1,"y":2}})", R"({"m":{"x":1,"y":3}})",
     R"({"m":{"y":2}})", R"({"m":{"y":2}})"},
    {"a key removed from base", R"({"a":1})", R"({"a":1,"gone":2,"m":{"g":1}})", "{}",
     R"({"gone":null,"m":null})"},
    {"numbers compare by value", R"({"a":1,"b":2.5})", R"({"a":1.0,"b":2.5})", "{}", "{}"},
    {"a changed list is kept whole", R"({"l":[1,2,3]})", R"({"l":[1,2]})", R"({"l":[1,2,3]})",
     R"({"l":[1,2,3]})"},
    {"a map where base has a scalar", R"({"a":{"x":1}})", R"({"a":1})", R"({"a":{"x":1}})",
     R"({"a":{"x":1}})"},
    {"an undefined value base lacks", R"({"u":null})", "{}", R"({"u":null})", R"({"u":null})"},
    {"this not a map", "[1]", R"({"a":1})", "[1]", "[1]"},
    {"base not a map", R"({"a":1})", "7", R"({"a":1})", R"({"a":1})"},
};

TEST(KValueTest, DiffKeepsWhatDiffersFromBase) {
    for (const auto& testCase : kDiffCases) {
        SCOPED_TRACE(testCase.name);
        const auto current = value(testCase.current);
        const auto base = value(testCase.base);
        EXPECT_EQ(asJson(current->diff(base, false)), json::parse(testCase.changes));
        EXPECT_EQ(asJson(current->diff(base, true)), json::parse(testCase.changesWithRemoved));
    }
}

TEST(KValueTest, BaseMergedWithTheDiffGivesTheCurrentValueBack) {
    for (const auto& testCase : kDiffCases) {
        SCOPED_TRACE(testCase.name);
        const auto current = value(testCase.current);
        const auto base = value(testCase.base);
        if (current->isMap() && base->isMap() &&
            std::string(testCase.changes) == testCase.changesWithRemoved) {
            EXPECT_EQ(*base->merge(current->diff(base, false)), *current);
        }
    }
}

TEST(KValueTest, DiffAgainstANullBaseIsACopy) {
    const auto current = value(R"({"a":{"b":1}})");
    const auto changes = current->diff(nullptr, false);
    EXPECT_EQ(*changes, *current);
    EXPECT_NE(changes->getMap()->at("a"), current->getMap()->at("a"));
}

struct RunTimeCase {
    const char* name;
    const char* before;
    const char* after;
};

const RunTimeCase kRunTimeCases[] = {
    {"top level", R"({"__t":1,"a":2})", R"({"a":2})"},
    {"nested maps", R"({"m":{"__t":1,"k":{"__u":{"x":1},"v":3}}})", R"({"m":{"k":{"v":3}}})"},
    {"maps inside lists", R"({"l":[{"__t":1,"a":1},[{"__u":2}],3]})", R"({"l":[{"a":1},[{}],3]})"},
    {"one underscore or a trailing pair stays", R"({"_a":1,"a__":2,"_":3})",
     R"({"_a":1,"a__":2,"_":3})"},
    {"values that begin with __ stay", R"({"a":"__text"})", R"({"a":"__text"})"},
    {"not a map", R"("__x")", R"("__x")"},
};

TEST(KValueTest, RemoveRunTimeVarsDropsDoubleUnderscoreKeysAtEveryDepth) {
    for (const auto& testCase : kRunTimeCases) {
        SCOPED_TRACE(testCase.name);
        const auto node = value(testCase.before);
        node->removeRunTimeVars();
        EXPECT_EQ(asJson(node), json::parse(testCase.after));
    }
}

TEST(KValueTest, ClearEmptiesTheNodeInPlace) {
    const auto root = value(R"({"a":{"b":1}})");
    const auto child = root->getMap()->at("a");

    child->clear();

    EXPECT_EQ(root->getMap()->at("a"), child);
    EXPECT_EQ(child->getType(), KValueType::Undefined);
    EXPECT_EQ(asJson(root), json::parse(R"({"a":null})"));
}

TEST(KValueTest, SetValueKeepsTheNodeAndMayTakeAnAncestor) {
    const auto root = value(R"({"a":{"b":1}})");
    const auto node = (*root)[{"a", "b"}];

    node->setValue(*root);
    EXPECT_EQ(root->getMap()->at("a")->getMap()->at("b"), node);
    EXPECT_EQ(asJson(root), json::parse(R"({"a":{"b":{"a":{"b":1}}}})"));

    node->setValue("text");
    EXPECT_EQ(node->getValueOr<std::string>(""), "text");
    node->setValue(std::string("more"));
    EXPECT_EQ(node->getValueOr<std::string>(""), "more");
}

TEST(KValueTest, MovingAChildOverItsParentIsSafe) {
    auto root = value(R"({"a":{"b":[1,2]}})");
    auto& child = *root->getMap()->at("a");

    *root = std::move(child);

    EXPECT_EQ(asJson(root), json::parse(R"({"b":[1,2]})"));
}

TEST(KValueTest, CopiesAreDeep) {
    const auto child = std::make_shared<KValue>(KValue(1));
    const KValue fromMap(KValue::Map{{"c", child}});
    child->setValue(KValue(2));
    EXPECT_EQ(fromMap.getMap()->at("c")->getValueOr<int>(0), 1);

    KValue copy = fromMap;
    copy.getMap()->at("c")->setValue(KValue(3));
    EXPECT_EQ(fromMap.getMap()->at("c")->getValueOr<int>(0), 1);
    EXPECT_EQ(fromMap.deepCopy(), fromMap);
}

struct PathCase {
    const char* name;
    const char* before;
    std::vector<std::string> path;
    const char* after;
};

const PathCase kIndexCases[] = {
    {"makes missing maps", "{}", {"a", "b"}, R"({"a":{"b":null}})"},
    {"keeps what is there", R"({"a":{"b":1,"c":2}})", {"a", "b"}, R"({"a":{"b":1,"c":2}})"},
    {"replaces a scalar on the way", R"({"a":5})", {"a", "b"}, R"({"a":{"b":null}})"},
    {"replaces an undefined value on the way", R"({"a":null})", {"a", "b"}, R"({"a":{"b":null}})"},
    {"replaces a list on the way", R"({"a":[1]})", {"a", "0"}, R"({"a":{"0":null}})"},
    {"turns a scalar root into a map", "3", {"a"}, R"({"a":null})"},
};

TEST(KValueTest, IndexingWithAPathMakesTheWay) {
    for (const auto& testCase : kIndexCases) {
        SCOPED_TRACE(testCase.name);
        const auto root = value(testCase.before);
        const auto node = (*root)[testCase.path];
        ASSERT_NE(node, nullptr);
        EXPECT_EQ((*root)[testCase.path], node);
        EXPECT_EQ(asJson(root), json::parse(testCase.after));
    }
    EXPECT_EQ((*value("{}"))[{}], nullptr);
    const auto deep = value("{}");
    EXPECT_NE((*deep)[std::vector<std::string>(kMaxTreeDepth - 1, "a")], nullptr);
    EXPECT_EQ((*value("{}"))[std::vector<std::string>(kMaxTreeDepth, "a")], nullptr);
}

TEST(KValueTest, GetChildIfSetNeedsAMapWithAValueUnderTheKey) {
    const auto root = value(R"({"set":"x","undefined":null})");
    EXPECT_EQ(root->getChildIfSet("set"), root->getMap()->at("set"));
    EXPECT_EQ(root->getChildIfSet("undefined"), nullptr);
    EXPECT_EQ(root->getChildIfSet("missing"), nullptr);
    EXPECT_EQ(value("[1]")->getChildIfSet("0"), nullptr);
}

TEST(KValueTest, ReadsAreStrictAboutTypes) {
    const KValue text("1");
    const KValue number(1);
    const KValue whole(2.0);
    const KValue fraction(2.5);
    const KValue flag(true);
    const KValue nothing;
    const KValue big(std::int64_t{1} << 40);

    EXPECT_EQ(text.getValue<std::string>().value(), "1");
    EXPECT_EQ(text.getValue<int>().error(), QXErrc::InvalidArgument);
    EXPECT_EQ(number.getValue<std::string>().error(), QXErrc::InvalidArgument);
    EXPECT_EQ(number.getValue<bool>().error(), QXErrc::InvalidArgument);
    EXPECT_EQ(flag.getValue<int>().error(), QXErrc::InvalidArgument);
    EXPECT_TRUE(flag.getValue<bool>().value());
    EXPECT_EQ(number.getValue<double>().value(), 1.0);
    EXPECT_EQ(whole.getValue<int>().value(), 2);
    EXPECT_EQ(fraction.getValue<int>().error(), QXErrc::InvalidArgument);
    EXPECT_EQ(fraction.getValue<float>().value(), 2.5f);
    EXPECT_EQ(big.getValue<std::int32_t>().error(), QXErrc::InvalidArgument);
    EXPECT_EQ(big.getValue<std::int64_t>().value(), std::int64_t{1} << 40);
    EXPECT_EQ(KValue(-1).getValue<unsigned>().error(), QXErrc::InvalidArgument);
    EXPECT_EQ(KValue(std::ldexp(1.0, 63)).getValue<std::int64_t>().error(),
              QXErrc::InvalidArgument);
    EXPECT_EQ(nothing.getValue<bool>().error(), QXErrc::NotFound);

    EXPECT_EQ(number.getValueOr<std::string>("fallback"), "fallback");
    EXPECT_EQ(text.getValueOr<std::string>("fallback"), "1");
    EXPECT_FALSE(nothing.getValueOr(false));
}

TEST(KValueTest, EqualityIsDeepAndNumeric) {
    EXPECT_EQ(KValue(1), KValue(1.0));
    EXPECT_NE(KValue(1), KValue(1.5));
    EXPECT_NE(KValue(1), KValue("1"));
    EXPECT_NE(KValue(true), KValue(1));
    EXPECT_EQ(KValue(), KValue());
    EXPECT_EQ(*value(R"({"a":[1,{"b":2}]})"), *value(R"({"a":[1.0,{"b":2}]})"));
    EXPECT_NE(*value(R"({"a":[1,{"b":2}]})"), *value(R"({"a":[1,{"b":3}]})"));
    EXPECT_NE(*value(R"({"a":1})"), *value(R"({"a":1,"b":1})"));
    EXPECT_EQ(KValue(KValue::Map{{"a", nullptr}}), *value(R"({"a":null})"));
}

TEST(KValueTest, JsonRoundTripsAndMapsTypes) {
    const char* text =
        R"({"b":true,"d":1.5,"i":-3,"l":[1,"x",null],"m":{"k":{}},"n":null,"s":"t"})";
    const auto node = value(text);
    EXPECT_EQ(node->toJson(), json::parse(text));
    EXPECT_EQ(node->getMap()->at("i")->getType(), KValueType::Int);
    EXPECT_EQ(node->getMap()->at("d")->getType(), KValueType::Double);
    EXPECT_EQ(node->getMap()->at("l")->getType(), KValueType::List);
    EXPECT_EQ(node->getMap()->at("m")->getType(), KValueType::Map);
    EXPECT_EQ(node->getMap()->at("n")->getType(), KValueType::Undefined);
    EXPECT_EQ(static_cast<int>(KValueType::Undefined), -1);
    EXPECT_EQ(static_cast<int>(KValueType::Map), 4);

    const auto huge = value("18446744073709551615");
    EXPECT_EQ(huge->getType(), KValueType::Double);
    EXPECT_EQ(KValue(std::numeric_limits<std::uint64_t>::max()).getType(), KValueType::Double);
    EXPECT_EQ(value("9223372036854775807")->getType(), KValueType::Int);

    EXPECT_TRUE(KValue(std::nan("")).toJson().is_null());
    EXPECT_TRUE(KValue(std::numeric_limits<double>::infinity()).toJson().is_null());
    EXPECT_EQ(KValue(KValue::Map{{"b", nullptr}, {"a", nullptr}}).toJson().dump(),
              R"({"a":null,"b":null})");
}

}  // namespace
}  // namespace tavrin::qx
