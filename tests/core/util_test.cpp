#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lua_test_support.h"
#include "qx/testing.h"
#include "qx/util.h"

namespace tavrin::qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

pKValue value(const char* text) {
    return std::make_shared<KValue>(KValue::fromJson(json::parse(text)));
}

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

class UtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps suites of other build folders, run at the same time, apart.
        dir_ = fs::path(::testing::TempDir()) /
               ("qx_util_" + std::to_string(::getpid()) + "_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        qx::testing::clearFaults();
        fs::remove_all(dir_);
    }

    fs::path write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        std::ofstream(path) << text;
        return path;
    }

    fs::path dir_;
};

struct SplitCase {
    const char* text;
    std::vector<std::string> pieces;
};

TEST(SplitStrTest, EmptyPiecesAreDropped) {
    const SplitCase cases[] = {
        {"a/b/c", {"a", "b", "c"}},
        {"/a//b/", {"a", "b"}},
        {"", {}},
        {"///", {}},
        {"single", {"single"}},
        {"system/pin_instance_on_core", {"system", "pin_instance_on_core"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(split_str(testCase.text, '/'), testCase.pieces);
    }
    EXPECT_EQ(split_str("a.b", '.'), (std::vector<std::string>{"a", "b"}));
}

TEST_F(UtilTest, FileExistsForAnyEntryAndFollowsLinks) {
    const auto file = write("file.json", "{}");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    fs::create_symlink(file, dir_ / "link");

    EXPECT_TRUE(file_exists(file.string()));
    EXPECT_TRUE(file_exists(dir_.string()));
    EXPECT_TRUE(file_exists((dir_ / "link").string()));
    EXPECT_FALSE(file_exists((dir_ / "dangling").string()));
    EXPECT_FALSE(file_exists((dir_ / "missing").string()));
    EXPECT_FALSE(file_exists(""));
}

TEST_F(UtilTest, LoadReadsStrictJson) {
    struct LoadCase {
        const char* name;
        fs::path path;
        std::optional<QXErrc> error;
    };
    const LoadCase cases[] = {
        {"valid", write("valid.json", R"({"a":[1,2]})"), std::nullopt},
        {"missing", dir_ / "missing.json", QXErrc::FileNotFound},
        {"a directory", dir_, QXErrc::LoadFailed},
        {"broken", write("broken.json", R"({"a":)"), QXErrc::LoadFailed},
        {"empty", write("empty.json", ""), QXErrc::LoadFailed},
        {"with a comment", write("comment.json", "// note\n{}"), QXErrc::LoadFailed},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto loaded = api::util::loadJsonFromDisk(testCase.path.string());
        if (testCase.error) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), *testCase.error);
        } else {
            ASSERT_TRUE(loaded);
            EXPECT_EQ((*loaded)->toJson(), json::parse(R"({"a":[1,2]})"));
        }
    }
}

TEST_F(UtilTest, InvalidJsonIsLoggedWithWhereAndWhatTheParserExpected) {
    const auto broken = write("broken.json", "{\n    \"a\": 1,\n  }\n");
    const auto& log = test::coreLog();
    EXPECT_EQ(api::util::loadJsonFromDisk(broken.string()).error(), QXErrc::LoadFailed);
    EXPECT_TRUE(log.contains(plog::error, {"Cannot load ", broken.string(), "not valid JSON",
                                           "line 3, column 3", "expected string literal"}));
}

TEST_F(UtilTest, LoadRefusesNestingDeeperThanItsBound) {
    const auto nested = [](int levels) {
        return std::string(static_cast<std::size_t>(levels), '[') +
               std::string(static_cast<std::size_t>(levels), ']');
    };
    EXPECT_TRUE(api::util::loadJsonFromDisk(write("deepest.json", nested(512)).string()));
    EXPECT_EQ(api::util::loadJsonFromDisk(write("deeper.json", nested(513)).string()).error(),
              QXErrc::LoadFailed);
    EXPECT_EQ(api::util::loadJsonFromDisk(write("abyss.json", nested(200000)).string()).error(),
              QXErrc::LoadFailed)
        << "would overflow the stack";
}

TEST_F(UtilTest, SaveMakesMissingFoldersAndLeavesOnlyTheFile) {
    const auto target = dir_ / "group" / "nested" / "instance.json";

    ASSERT_TRUE(api::util::saveJsonToDisk(target.string(), value(R"({"b":1,"a":[true]})"), false));

    EXPECT_EQ(readFile(target), "{\n    \"a\": [\n        true\n    ],\n    \"b\": 1\n}\n");
    EXPECT_EQ(entriesOf(target.parent_path()), std::vector<std::string>{"instance.json"});
    EXPECT_EQ(api::util::loadJsonFromDisk(target.string()).value()->toJson(),
              json::parse(R"({"a":[true],"b":1})"));
}

TEST_F(UtilTest, CompactSavesAreOneLineAndReplaceTheOldFile) {
    const auto target = write("instance.json", R"({"old":true})");

    ASSERT_TRUE(api::util::saveJsonToDisk(target.string(), value(R"({"n":null,"s":"x"})"), true));

    EXPECT_EQ(readFile(target), R"({"n":null,"s":"x"})");
}

TEST_F(UtilTest, ANullValueIsRefused) {
    EXPECT_EQ(api::util::saveJsonToDisk((dir_ / "x.json").string(), nullptr, false).error(),
              QXErrc::InvalidArgument);
    EXPECT_FALSE(fs::exists(dir_ / "x.json"));
}

TEST_F(UtilTest, ASaveKeepsTheModeOfTheFileItReplaces) {
    // 0666 lies outside the usual umask, so only a kept mode gives it.
    for (const auto mode : {fs::perms(0600), fs::perms(0666), fs::perms(0640)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const auto target = write("instance.json", "{}");
        fs::permissions(target, mode);
        ASSERT_TRUE(api::util::saveJsonToDisk(target.string(), value(R"({"new":true})"), false));
        EXPECT_EQ(fs::status(target).permissions(), mode);
        EXPECT_EQ(api::util::loadJsonFromDisk(target.string()).value()->toJson(),
                  json::parse(R"({"new":true})"));
    }
}

// No process ever has the id pid_max: ids stay below it.
long processIdThatNeverRuns() {
    long pidMax = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    return pidMax;
}

TEST_F(UtilTest, ASaveRemovesTemporaryFilesThatEndedProcessesLeft) {
    const std::string dead = std::to_string(processIdThatNeverRuns());
    ASSERT_NE(dead, "0");
    const std::string self = std::to_string(::getpid());
    const std::vector<std::string> kept = {
        // This process may be writing it right now.
        ".instance.json." + self + ".7.tmp",
        // The first process always runs.
        ".instance.json.1.3.tmp",
        // Another target's, or not a temporary file at all.
        ".other.json." + dead + ".0.tmp",
        "instance.json." + dead + ".0.tmp",
        ".instance.json." + dead + ".tmp",
        ".instance.json.x" + dead + ".0.tmp",
    };
    for (const auto& name : kept) {
        write(name, "part");
    }
    write(".instance.json." + dead + ".12.tmp", "part of a save that was killed");
    const auto target = write("instance.json", "{}");

    ASSERT_TRUE(api::util::saveJsonToDisk(target.string(), value("{}"), false));

    std::vector<std::string> expected = kept;
    expected.push_back("instance.json");
    std::vector<std::string> entries = entriesOf(dir_);
    std::sort(expected.begin(), expected.end());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, expected);
}

using Guard = std::shared_ptr<void>;

// Writes beyond `bytes` fail with EFBIG: a save interrupted part-way through its data.
Guard limitFileSize(rlim_t bytes) {
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = previous;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
    return Guard(nullptr, [previous, previousHandler](void*) {
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    });
}

Guard injectSaveFault() {
    qx::testing::setFault(qx::testing::CoreCall::SaveJsonToDisk, QXErrc::SaveFailed);
    return Guard(nullptr, [](void*) { qx::testing::clearFaults(); });
}

struct FailingSaveCase {
    const char* name;
    std::function<Guard()> arrange;
    std::function<pKValue()> value;
};

TEST_F(UtilTest, AFailingSaveLeavesTheOldFileIntact) {
    const std::string oldText = R"({"old":true})";
    const FailingSaveCase cases[] = {
        {"interrupted while writing", [] { return limitFileSize(64); },
         [] {
             return std::make_shared<KValue>(
                 KValue::Map{{"text", std::make_shared<KValue>(std::string(4096, 'x'))}});
         }},
        {"not representable as JSON", [] { return Guard(); },
         [] {
             return std::make_shared<KValue>(
                 KValue::Map{{"text", std::make_shared<KValue>("\xff\xfe")}});
         }},
        {"refused by an injected fault", [] { return injectSaveFault(); },
         [] { return value(R"({"new":true})"); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto target = write("instance.json", oldText);
        const auto saved = [&] {
            const auto guard = testCase.arrange();
            return api::util::saveJsonToDisk(target.string(), testCase.value(), false);
        }();

        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), QXErrc::SaveFailed);
        EXPECT_EQ(readFile(target), oldText);
        EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"instance.json"});
    }
}

TEST_F(UtilTest, ASaveThatCannotReachItsTargetFailsCleanly) {
    write("blocker", "a file where a folder should be");
    fs::create_directories(dir_ / "occupied" / "instance.json" / "inside");
    const fs::path targets[] = {dir_ / "blocker" / "instance.json",
                                dir_ / "occupied" / "instance.json"};
    for (const auto& target : targets) {
        SCOPED_TRACE(target.string());
        EXPECT_EQ(api::util::saveJsonToDisk(target.string(), value("{}"), false).error(),
                  QXErrc::SaveFailed);
    }
    EXPECT_EQ(readFile(dir_ / "blocker"), "a file where a folder should be");
    EXPECT_TRUE(fs::is_directory(dir_ / "occupied" / "instance.json" / "inside"));
    EXPECT_EQ(entriesOf(dir_ / "occupied"), std::vector<std::string>{"instance.json"});
}

}  // namespace
}  // namespace tavrin::qx
