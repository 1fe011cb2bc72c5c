/*
 * Checks a registry of shared objects under string keys: sorted listing, refusal of duplicates,
 * errors for unknown keys, and the moment at which removed objects die. The last test stores
 * objects whose destructors call back into the registry, so it shows what the registry looks like
 * while they are being destroyed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qx/object_registry.h"

namespace tavrin::qx {
namespace {

// Runs an action when destroyed, as a module's destructor might reach back into its registry.
struct Reporter {
    std::function<void()> onDestroy;
    ~Reporter() {
        if (onDestroy) {
            onDestroy();
        }
    }
};

using Registry = ObjectRegistry<Reporter, std::string>;

TEST(ObjectRegistryTest, KeysComeBackSortedAndTakenKeysAreRefused) {
    Registry registry;
    ASSERT_TRUE(registry.addObject("b", std::make_shared<Reporter>()));
    ASSERT_TRUE(registry.addObject("a", std::make_shared<Reporter>()));
    const auto first = registry.getObject("a").value();

    EXPECT_EQ(registry.addObject("a", std::make_shared<Reporter>()).error(), QXErrc::AlreadyExists);
    // A refused duplicate must leave the stored object in place, so the pointer is compared with
    // the one fetched before.
    EXPECT_EQ(registry.getObject("a").value(), first);
    EXPECT_EQ(registry.getObjectKeys(), (std::vector<std::string>{"a", "b"}));
}

TEST(ObjectRegistryTest, MissingKeysAreNotFound) {
    Registry registry;
    EXPECT_EQ(registry.getObject("x").error(), QXErrc::NotFound);
    EXPECT_EQ(registry.removeObject("x").error(), QXErrc::NotFound);
    // Clearing an empty registry is a success, unlike removing an unknown key.
    EXPECT_TRUE(registry.clearObjects());
}

TEST(ObjectRegistryTest, ObjectsLeavingTheRegistryAreDestroyedOutsideItsLock) {
    Registry registry;
    std::vector<std::vector<std::string>> seen;
    for (const char* key : {"removed", "cleared"}) {
        auto object = std::make_shared<Reporter>();
        // The destructor asks the registry for its keys, which could hang if objects died under a
        // non-recursive lock. The local pointer is gone by the end of each iteration, so the
        // registry then holds the last reference.
        object->onDestroy = [&] { seen.push_back(registry.getObjectKeys()); };
        ASSERT_TRUE(registry.addObject(key, std::move(object)));
    }

    ASSERT_TRUE(registry.removeObject("removed"));
    ASSERT_TRUE(registry.clearObjects());

    // Each object has already left the listing when its destructor runs: removing the first shows
    // only "cleared", and clearing then shows no keys.
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"cleared"}, {}}));
}

}  // namespace
}  // namespace tavrin::qx
