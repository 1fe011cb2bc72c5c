/*
 * Checks the table that maps string ids to solution manager handlers: lookup, registration,
 * replacement and removal. A handler is a callable that makes a manager, so the tests tell
 * handlers apart by calling them and reading the name off the manager that comes out. The table
 * outlives a single test, so a test that registers under s1 removes that entry again before it
 * ends.
 */
#include "qx/iface/solution_manager.h"

#include <gtest/gtest.h>

namespace tavrin::qx {
namespace {

namespace sm = api::solution_manager;

class NamedManager final : public iface::SolutionManager {
public:
    explicit NamedManager(std::string name) : name(std::move(name)) {}
    expected<void> attachController(iface::InstanceController*) override { return {}; }
    bool onInstanceLoaded() override { return false; }
    bool onInstanceUnloading() override { return false; }
    const std::string name;
};

SolutionManagerHandler handlerNamed(const std::string& name) {
    // The name is captured by value because the handler stays in the table after the argument is
    // gone.
    return [name] { return std::make_shared<NamedManager>(name); };
}

// Runs the whole path from id to manager and returns the manager's name. An id without a handler,
// a null manager and a manager of another type come out as an empty string, so a comparison with
// "first" fails instead of crashing.
std::string managerName(const std::string& id) {
    auto handler = sm::getSolutionManagerHandler(id);
    if (!handler) {
        return {};
    }
    auto manager = std::dynamic_pointer_cast<NamedManager>((*handler)());
    return manager ? manager->name : std::string{};
}

TEST(SolutionManagerTest, TheDefaultHandlerMakesAManagerThatAllowsEverything) {
    ASSERT_TRUE(sm::hasSolutionManagerHandler("__default"));
    auto handler = sm::getSolutionManagerHandler("__default");
    ASSERT_TRUE(handler);

    auto manager = (*handler)();

    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->attachController(nullptr));
    EXPECT_TRUE(manager->onInstanceLoaded());
    EXPECT_TRUE(manager->onInstanceUnloading());
}

TEST(SolutionManagerTest, UnknownIdsHaveNoHandler) {
    EXPECT_FALSE(sm::hasSolutionManagerHandler("unknown"));
    EXPECT_EQ(sm::getSolutionManagerHandler("unknown").error(), QXErrc::HandlerNotFound);
    EXPECT_EQ(sm::unregisterSolutionManagerHandler("unknown").error(), QXErrc::HandlerNotFound);
}

TEST(SolutionManagerTest, AnEmptyHandlerIsRefused) {
    EXPECT_EQ(sm::registerSolutionManagerHandler("s1", {}).error(), QXErrc::InvalidArgument);
    EXPECT_FALSE(sm::hasSolutionManagerHandler("s1"));
}

TEST(SolutionManagerTest, HandlersAreRegisteredReplacedAndRemoved) {
    ASSERT_TRUE(sm::registerSolutionManagerHandler("s1", handlerNamed("first")));
    EXPECT_EQ(managerName("s1"), "first");

    ASSERT_TRUE(sm::registerSolutionManagerHandler("s1", handlerNamed("second")));
    EXPECT_EQ(managerName("s1"), "second");

    ASSERT_TRUE(sm::unregisterSolutionManagerHandler("s1"));
    EXPECT_FALSE(sm::hasSolutionManagerHandler("s1"));
}

// Whatever a handler captured is the host's code: it is destroyed outside the table's lock.
TEST(SolutionManagerTest, AHandlerLeavingTheTableMayUseIt) {
    struct AsksTheTableWhenDestroyed {
        ~AsksTheTableWhenDestroyed() { (void)sm::hasSolutionManagerHandler("s1"); }
    };
    // A new held object is made per call, so the second registration destroys the first handler's
    // object and the removal destroys the second's. Both destructors ask the table about s1, which
    // would deadlock on a non-recursive lock that was still held.
    const auto capturing = [] {
        return [held = std::make_shared<AsksTheTableWhenDestroyed>()] {
            return std::shared_ptr<iface::SolutionManager>{};
        };
    };

    ASSERT_TRUE(sm::registerSolutionManagerHandler("s1", capturing()));
    ASSERT_TRUE(sm::registerSolutionManagerHandler("s1", capturing()));
    EXPECT_TRUE(sm::unregisterSolutionManagerHandler("s1"));
}

}  // namespace
}  // namespace tavrin::qx
