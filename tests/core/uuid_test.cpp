#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

#include "qx/uuid.h"

namespace tavrin::qx {
namespace {

constexpr const char* kCanonical = "00010203-0405-0607-0809-0a0b0c0d0e0f";

Uuid counting() {
    Uuid::Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return Uuid(bytes);
}

struct ParseCase {
    const char* name;
    std::string text;
    bool readsAsCounting;  // otherwise the text gives the nil id
};

const ParseCase kParseCases[] = {
    {"canonical lower case", kCanonical, true},
    {"canonical upper case", "00010203-0405-0607-0809-0A0B0C0D0E0F", true},
    {"dashes after all digits", "000102030405060708090a0b0c0d0e0f----", true},
    {"dashes in front", "----000102030405060708090a0b0c0d0e0f", true},
    {"dashes between other pairs", "00-01-02-03-0405060708090a0b0c0d0e0f", true},
    {"35 characters", "00010203-0405-0607-0809-0a0b0c0d0e0", false},
    {"37 characters", "00010203-0405-0607-0809-0a0b0c0d0e0f0", false},
    {"a g", "00010203-0405-0607-0809-0a0b0c0d0e0g", false},
    {"a space", "00010203-0405-0607-0809 0a0b0c0d0e0f", false},
    {"braces", "{0010203-0405-0607-0809-0a0b0c0d0e0}", false},
    {"36 digits, no dashes", "000102030405060708090a0b0c0d0e0f1011", false},
    {"a dash inside a pair", "0-001020304050607-0809-0a0b-0c0d0e0f", false},
    {"an odd digit at the end", "00010203-0405-0607-08090a0b0c0d0e0f1", false},
    {"empty", "", false},
};

TEST(UuidTest, ParsingReadsPairsAndSkipsDashesBetweenThem) {
    for (const auto& testCase : kParseCases) {
        SCOPED_TRACE(testCase.name);
        const Uuid parsed(testCase.text);
        if (testCase.readsAsCounting) {
            EXPECT_EQ(parsed, counting());
        } else {
            EXPECT_TRUE(parsed.isNil());
        }
    }
}

TEST(UuidTest, TextFormIsLowerCase8_4_4_4_12) {
    EXPECT_EQ(counting().toString(), kCanonical);
    EXPECT_EQ(Uuid().toString(), "00000000-0000-0000-0000-000000000000");
    Uuid::Bytes high{};
    high.fill(0xab);
    EXPECT_EQ(Uuid(high).toString(), "abababab-abab-abab-abab-abababababab");
}

TEST(UuidTest, NilIsAllZeroBytes) {
    EXPECT_TRUE(Uuid().isNil());
    EXPECT_TRUE(Uuid("00000000-0000-0000-0000-000000000000").isNil());
    Uuid::Bytes lastSet{};
    lastSet[15] = 1;
    EXPECT_FALSE(Uuid(lastSet).isNil());
}

TEST(UuidTest, HexStringAllowsDigitsOfEitherCaseAndDashes) {
    EXPECT_TRUE(Uuid::isHexString(""));
    EXPECT_TRUE(Uuid::isHexString("0123456789abcdefABCDEF-"));
    EXPECT_FALSE(Uuid::isHexString("abcg"));
    EXPECT_FALSE(Uuid::isHexString("ab cd"));
}

TEST(UuidTest, OrderingComparesUnsignedBytesFromTheFirst) {
    Uuid::Bytes low{};
    Uuid::Bytes high{};
    low[15] = 1;
    high[15] = 2;
    EXPECT_LT(Uuid(low), Uuid(high));
    EXPECT_FALSE(Uuid(high) < Uuid(low));
    EXPECT_NE(Uuid(low), Uuid(high));

    Uuid::Bytes firstHigh{};
    Uuid::Bytes laterHigh{};
    firstHigh[0] = 0x80;
    laterHigh[0] = 0x7f;
    laterHigh[1] = 0xff;
    EXPECT_LT(Uuid(laterHigh), Uuid(firstHigh));

    const std::set<Uuid> ordered{Uuid(firstHigh), Uuid(laterHigh), Uuid(low), Uuid()};
    std::string previous;
    for (const auto& id : ordered) {
        EXPECT_LT(previous, id.toString());
        previous = id.toString();
    }
}

TEST(UuidTest, HashFollowsTheCombiningStepsFromSeedZero) {
    const std::hash<Uuid> hash;
    EXPECT_EQ(hash(Uuid()), 0xf3b95195c79f012fULL);
    EXPECT_EQ(hash(counting()), 0xd22761ca754981b7ULL);
    Uuid::Bytes allSet{};
    allSet.fill(0xff);
    EXPECT_EQ(hash(Uuid(allSet)), 0x19b5a22acb10c33fULL);
}

TEST(UuidTest, RandomIdsDifferAndCarryNoFixedVersionBits) {
    std::unordered_set<Uuid> ids;
    std::set<int> versionNibbles;
    for (int i = 0; i < 64; ++i) {
        const auto id = Uuid::randomUuid();
        EXPECT_EQ(Uuid(id.toString()), id);
        ids.insert(id);
        versionNibbles.insert(id.bytes()[6] >> 4);
    }
    EXPECT_EQ(ids.size(), 64u);
    EXPECT_GT(versionNibbles.size(), 1u);
}

}  // namespace
}  // namespace tavrin::qx
