#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "qx/factory.h"
#include "qx/kvdict.h"
#include "qx/util.h"

namespace tavrin::qx {
namespace {

using nlohmann::json;
using TreeFactory = api::factory::Factory<iface::KVDict>;

constexpr auto kBlockedWait = std::chrono::milliseconds(30);

json asJson(const pKValue& node) {
    return node ? node->toJson() : json("<null pointer>");
}

// "a/a/.../a/", `segments` segments.
std::string pathOf(std::size_t segments) {
    std::string path;
    for (std::size_t segment = 0; segment < segments; ++segment) {
        path += "a/";
    }
    return path;
}

// A value taking `levels` levels of a tree: Maps nested around a scalar, which takes the last.
pKValue nestedValue(std::size_t levels) {
    std::string text = "1";
    for (std::size_t level = 1; level < levels; ++level) {
        text = R"({"n":)" + text + "}";
    }
    return std::make_shared<KValue>(KValue::fromJson(json::parse(text)));
}

class KVDictTest : public ::testing::Test {
protected:
    void SetUp() override { tree_ = TreeFactory::create("DEFAULT").value(); }

    void fill(const char* text) {
        ASSERT_TRUE(tree_->setValue(std::make_shared<KValue>(KValue::fromJson(json::parse(text)))));
    }

    json treeJson() { return asJson(tree_->getRoot()->getValue()); }

    std::string writeFile(const std::string& name, const std::string& text) {
        const auto path =
            std::filesystem::path(::testing::TempDir()) /
            (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
             name);
        std::ofstream(path) << text;
        return path.string();
    }

    std::shared_ptr<iface::KVDict> tree_;
};

TEST_F(KVDictTest, ANewTreeHoldsAnEmptyMap) {
    EXPECT_EQ(treeJson(), json::object());
}

TEST_F(KVDictTest, EveryHandleSeesTheSameLiveTree) {
    auto first = tree_->getRoot();
    auto second = tree_->getRoot();
    EXPECT_NE(first.get(), second.get());

    ASSERT_TRUE(first->set("a", KValue(1)));
    EXPECT_EQ(first->getValue(), second->getValue());
    EXPECT_EQ(second->find("a").value()->getValueOr(0), 1);
}

struct FindCase {
    const char* path;
    const char* found;  // null: nothing there
};

const FindCase kFindCases[] = {
    {"/", R"({"a":{"b":1},"l":[{"x":2},3],"u":null})"},
    {"", R"({"a":{"b":1},"l":[{"x":2},3],"u":null})"},
    {"a", R"({"b":1})"},
    {"a//b/", "1"},
    {"/a/b", "1"},
    {"l/0/x", "2"},
    {"l/1", "3"},
    {"u", "null"},
    {"l/2", nullptr},
    {"l/+1", nullptr},
    {"l/x", nullptr},
    {"a/b/c", nullptr},
    {"missing", nullptr},
    {"u/below", nullptr},
};

TEST_F(KVDictTest, PathsSkipEmptySegmentsAndIndexLists) {
    fill(R"({"a":{"b":1},"l":[{"x":2},3],"u":null})");
    auto root = tree_->getRoot();
    for (const auto& testCase : kFindCases) {
        SCOPED_TRACE(testCase.path);
        const auto found = root->find(testCase.path);
        if (testCase.found == nullptr) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), QXErrc::NotFound);
        } else {
            ASSERT_TRUE(found);
            EXPECT_EQ(asJson(*found), json::parse(testCase.found));
        }
    }
    EXPECT_EQ(treeJson(), json::parse(R"({"a":{"b":1},"l":[{"x":2},3],"u":null})"));
}

struct CreateCase {
    const char* path;
    bool made;
    const char* treeAfter;
};

const CreateCase kCreateCases[] = {
    {"n/m", true, R"({"s":1,"l":[{}],"u":null,"n":{"m":null}})"},
    {"u/x", true, R"({"s":1,"l":[{}],"u":{"x":null}})"},
    {"l/0/k", true, R"({"s":1,"l":[{"k":null}],"u":null})"},
    {"s", true, R"({"s":1,"l":[{}],"u":null})"},
    {"s/x", false, R"({"s":1,"l":[{}],"u":null})"},
    {"l/1", false, R"({"s":1,"l":[{}],"u":null})"},
    {"l/k", false, R"({"s":1,"l":[{}],"u":null})"},
};

TEST_F(KVDictTest, GetOrCreateMakesTheWayUnlessAScalarOrListBlocksIt) {
    for (const auto& testCase : kCreateCases) {
        SCOPED_TRACE(testCase.path);
        fill(R"({"s":1,"l":[{}],"u":null})");
        auto root = tree_->getRoot();
        ASSERT_FALSE(root->find("n/m")) << "find must not create";

        const auto made = root->getOrCreate(testCase.path);

        EXPECT_EQ(made != nullptr, testCase.made);
        if (made) {
            EXPECT_EQ(root->find(testCase.path).value(), made);
        }
        EXPECT_EQ(treeJson(), json::parse(testCase.treeAfter));
    }
    EXPECT_EQ(tree_->getRoot()->getOrCreate("/"), tree_->getRoot()->getValue());
}

TEST_F(KVDictTest, AClearedNodeIsStillFound) {
    auto root = tree_->getRoot();
    const auto node = root->getOrCreate("state/value");
    node->setValue(KValue(5));

    tree_->getRoot()->find("state/value").value()->clear();

    const auto found = root->find("state/value");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, node);
    EXPECT_TRUE((*found)->isUndefined());
}

TEST_F(KVDictTest, SetStoresACopyInPlace) {
    fill(R"({"a":{"b":1}})");
    auto root = tree_->getRoot();
    const auto live = root->find("a").value();
    auto stored = std::make_shared<KValue>(KValue::fromJson(json::parse(R"({"c":2})")));

    ASSERT_TRUE(root->set("a", stored));
    stored->clear();

    EXPECT_EQ(root->find("a").value(), live);
    EXPECT_EQ(asJson(live), json::parse(R"({"c":2})"));
    ASSERT_TRUE(root->set("x/y", KValue("z")));
    EXPECT_EQ(treeJson(), json::parse(R"({"a":{"c":2},"x":{"y":"z"}})"));
}

TEST_F(KVDictTest, SetOfTheWholeTreeKeepsTheRootNode) {
    auto root = tree_->getRoot();
    const auto live = root->getValue();

    ASSERT_TRUE(root->set("/", KValue::fromJson(json::parse(R"({"new":true})"))));
    EXPECT_EQ(root->getValue(), live);
    EXPECT_EQ(treeJson(), json::parse(R"({"new":true})"));

    const auto child = root->find("new").value();
    ASSERT_TRUE(root->set("/", live));
    ASSERT_TRUE(tree_->setValue(live));
    EXPECT_EQ(root->find("new").value(), child);
    EXPECT_EQ(treeJson(), json::parse(R"({"new":true})"));
}

TEST_F(KVDictTest, RefusedSetsChangeNothing) {
    fill(R"({"s":1})");
    auto root = tree_->getRoot();
    EXPECT_EQ(root->set("s/x", KValue(2)).error(), QXErrc::InvalidArgument);
    EXPECT_EQ(root->set("n", pKValue()).error(), QXErrc::InvalidArgument);
    EXPECT_EQ(root->set("/", KValue(3)).error(), QXErrc::InvalidArgument);
    EXPECT_EQ(tree_->setValue(std::make_shared<KValue>(KValue(3))).error(),
              QXErrc::InvalidArgument);
    EXPECT_EQ(tree_->setValue(nullptr).error(), QXErrc::InvalidArgument);
    EXPECT_EQ(treeJson(), json::parse(R"({"s":1})"));
}

TEST_F(KVDictTest, WritesKeepTheTreeWithinItsDepthSoItLoadsAgain) {
    // The root is the first level, a path of N segments ends on level N + 1.
    const std::string lastLevel = pathOf(kMaxTreeDepth - 1);
    const std::string besideIt = pathOf(kMaxTreeDepth - 3) + "b";
    auto root = tree_->getRoot();
    ASSERT_TRUE(tree_->setValue(nestedValue(kMaxTreeDepth)));
    ASSERT_TRUE(root->set(lastLevel, KValue(1)));
    ASSERT_TRUE(root->set(besideIt, nestedValue(2)));
    ASSERT_NE(root->getOrCreate(lastLevel), nullptr);
    const json before = treeJson();
    const std::string saved = writeFile("deepest.json", "");
    ASSERT_TRUE(api::util::saveJsonToDisk(saved, root->getValue(), true));
    ASSERT_TRUE(api::util::loadJsonFromDisk(saved)) << "the deepest tree must load again";

    struct Refused {
        const char* name;
        std::function<expected<void>()> write;
    };
    const Refused refused[] = {
        {"a path one level deeper", [&] { return root->set(lastLevel + "b", KValue(1)); }},
        {"a 30000-segment path", [&] { return root->set(pathOf(30000), KValue(1)); }},
        {"a value reaching one level deeper", [&] { return root->set(besideIt, nestedValue(3)); }},
        {"a handle's path with its own",
         [&] { return tree_->getRootAt(lastLevel)->set("b", KValue(1)); }},
        {"a file loaded too deep",
         [&] {
             return tree_->getRootAt(pathOf(kMaxTreeDepth - 2))
                 ->loadFromFile(writeFile("deep.json", R"({"b":{"c":1}})"));
         }},
        {"a whole tree", [&] { return tree_->setValue(nestedValue(kMaxTreeDepth + 1)); }},
    };
    for (const auto& refusal : refused) {
        SCOPED_TRACE(refusal.name);
        const auto written = refusal.write();
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error(), QXErrc::InvalidArgument);
    }
    EXPECT_EQ(root->getOrCreate(lastLevel + "b"), nullptr);
    EXPECT_EQ(root->getOrCreate(pathOf(30000)), nullptr);
    EXPECT_EQ(treeJson(), before);
}

TEST_F(KVDictTest, AHandleAtAPathCreatesNothingAndWorksRelativeToIt) {
    auto presets = tree_->getRootAt("presets/");
    EXPECT_EQ(presets->getValue(), nullptr);
    EXPECT_EQ(treeJson(), json::object());

    ASSERT_TRUE(tree_->getRoot()->set("presets/first", KValue(1)));
    ASSERT_NE(presets->getValue(), nullptr);
    EXPECT_EQ(presets->find("first").value()->getValueOr(0), 1);

    ASSERT_TRUE(presets->set("second", KValue(2)));
    ASSERT_TRUE(presets->set("/", KValue(7)));
    EXPECT_EQ(treeJson(), json::parse(R"({"presets":7})"));
}

TEST_F(KVDictTest, SetValueReplacesTheTreeInPlace) {
    fill(R"({"old":1})");
    const auto live = tree_->getRoot()->getValue();
    const auto replacement = std::make_shared<KValue>(KValue::fromJson(json::parse(R"({"n":2})")));

    ASSERT_TRUE(tree_->setValue(replacement));
    replacement->clear();

    EXPECT_EQ(tree_->getRoot()->getValue(), live);
    EXPECT_EQ(treeJson(), json::parse(R"({"n":2})"));
}

TEST_F(KVDictTest, LoadFromFileReplacesTheHandlesNode) {
    fill(R"({"keep":1,"sub":{"old":true}})");
    const auto live = tree_->getRoot()->getValue();

    ASSERT_TRUE(tree_->getRootAt("sub")->loadFromFile(writeFile("sub.json", R"({"new":1})")));
    EXPECT_EQ(treeJson(), json::parse(R"({"keep":1,"sub":{"new":1}})"));

    ASSERT_TRUE(tree_->getRoot()->loadFromFile(writeFile("root.json", R"({"all":2})")));
    EXPECT_EQ(tree_->getRoot()->getValue(), live);
    EXPECT_EQ(treeJson(), json::parse(R"({"all":2})"));
}

TEST_F(KVDictTest, AFailedLoadChangesNothing) {
    fill(R"({"keep":1})");
    auto root = tree_->getRoot();
    EXPECT_EQ(root->loadFromFile(writeFile("missing.json", "") + ".absent").error(),
              QXErrc::FileNotFound);
    EXPECT_EQ(root->loadFromFile(writeFile("broken.json", "{")).error(), QXErrc::LoadFailed);
    EXPECT_EQ(root->loadFromFile(writeFile("list.json", "[1]")).error(), QXErrc::InvalidArgument);
    EXPECT_EQ(treeJson(), json::parse(R"({"keep":1})"));
}

TEST_F(KVDictTest, ElementOperationsWorkWhileTheWriteLockIsHeld) {
    auto holder = tree_->getRoot();
    auto lock = holder->getWriteLock();
    auto other = tree_->getRoot();

    ASSERT_TRUE(other->set("/", KValue::fromJson(json::parse(R"({"a":{}})"))));
    ASSERT_NE(other->getOrCreate("a/b"), nullptr);
    EXPECT_TRUE(other->find("a/b"));
    EXPECT_NE(other->getValue(), nullptr);
}

TEST_F(KVDictTest, ALockHeldThroughOneHandleExcludesOthersAfterTheHandleIsGone) {
    auto lock = tree_->getRoot()->getWriteLock();
    auto reader = std::async(std::launch::async,
                             [handle = tree_->getRoot()] { auto read = handle->getReadLock(); });
    EXPECT_EQ(reader.wait_for(kBlockedWait), std::future_status::timeout);

    tree_.reset();
    lock.unlock();
    reader.get();
    EXPECT_FALSE(lock.ownsLock());
}

TEST_F(KVDictTest, ALockKeepsItsMutexAfterTheTreeAndEveryHandleAreGone) {
    auto lock = tree_->getRoot()->getWriteLock();
    tree_.reset();
    EXPECT_TRUE(lock.ownsLock());
    lock.unlock();
}

TEST_F(KVDictTest, ReadLocksAreSharedAndMoveWithTheirOwner) {
    auto first = tree_->getRoot()->getReadLock();
    auto second = tree_->getRoot()->getReadLock();
    TreeReadLock moved = std::move(first);
    EXPECT_TRUE(moved.ownsLock());
    EXPECT_FALSE(first.ownsLock());

    auto writer =
        std::async(std::launch::async, [this] { auto write = tree_->getRoot()->getWriteLock(); });
    moved = TreeReadLock();
    EXPECT_EQ(writer.wait_for(kBlockedWait), std::future_status::timeout);
    second.unlock();
    writer.get();
}

struct SelfLockingCase {
    const char* name;
    std::function<expected<void>(iface::KVDict&, const std::string& file)> run;
};

TEST_F(KVDictTest, LoadFromFileAndSetValueWaitForTheTreeLock) {
    const SelfLockingCase cases[] = {
        {"setValue",
         [](iface::KVDict& tree, const std::string&) {
             return tree.setValue(std::make_shared<KValue>(KValue::Map{}));
         }},
        {"loadFromFile",
         [](iface::KVDict& tree, const std::string& file) {
             return tree.getRoot()->loadFromFile(file);
         }},
    };
    const auto file = writeFile("loaded.json", R"({"loaded":true})");
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto lock = tree_->getRoot()->getReadLock();
        auto writer = std::async(std::launch::async, [&] { return testCase.run(*tree_, file); });
        EXPECT_EQ(writer.wait_for(kBlockedWait), std::future_status::timeout);
        lock.unlock();
        EXPECT_TRUE(writer.get());
    }
}

}  // namespace
}  // namespace tavrin::qx
