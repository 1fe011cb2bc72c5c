#include "qx/instance_controller_registry.h"

#include <gtest/gtest.h>

#include "qx/testing.h"
#include "stub_interfaces.h"

namespace tavrin::qx {
namespace {

using test::StubController;

Uuid idOf(std::uint8_t last) {
    Uuid::Bytes bytes{};
    bytes[15] = last;
    return Uuid(bytes);
}

class InstanceControllerRegistryTest : public ::testing::Test {
protected:
    void TearDown() override {
        InstanceControllerRegistry::clear();
        qx::testing::setStopInstanceHook({});
    }

    std::shared_ptr<StubController> addController(const Uuid& id) {
        auto controller = std::make_shared<StubController>(id);
        EXPECT_TRUE(InstanceControllerRegistry::add(controller));
        return controller;
    }

    const Uuid a_ = idOf(1);
    const Uuid b_ = idOf(2);
};

TEST_F(InstanceControllerRegistryTest, StopsThroughTheControllerKeepingItMeantToRun) {
    auto controller = addController(a_);
    std::optional<bool> stoppedWith;
    controller->onStop = [&](bool shouldRun) -> expected<void> {
        stoppedWith = shouldRun;
        return unexpected(QXErrc::OperationFailed);
    };

    auto result = InstanceControllerRegistry::stopInstance(a_);

    EXPECT_EQ(stoppedWith, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), QXErrc::OperationFailed);
}

TEST_F(InstanceControllerRegistryTest, HoldsControllersWeakly) {
    auto controller = addController(a_);
    std::weak_ptr<StubController> watch = controller;
    controller.reset();

    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(InstanceControllerRegistry::stopInstance(a_).error(), QXErrc::NotInRegistry);
    EXPECT_EQ(InstanceControllerRegistry::get(a_).error(), QXErrc::NotInRegistry);
    EXPECT_EQ(InstanceControllerRegistry::remapUuid(a_, b_).error(), QXErrc::NotInRegistry);
}

TEST_F(InstanceControllerRegistryTest, UnknownIdsAreNotInRegistry) {
    EXPECT_EQ(InstanceControllerRegistry::stopInstance(a_).error(), QXErrc::NotInRegistry);
    EXPECT_EQ(InstanceControllerRegistry::remapUuid(a_, b_).error(), QXErrc::NotInRegistry);
    EXPECT_EQ(InstanceControllerRegistry::remove(a_).error(), QXErrc::NotInRegistry);
}

TEST_F(InstanceControllerRegistryTest, AddRefusesWhatCannotBeKeyed) {
    auto first = addController(a_);

    EXPECT_EQ(InstanceControllerRegistry::add(nullptr).error(), QXErrc::InvalidArgument);
    EXPECT_EQ(InstanceControllerRegistry::add(std::make_shared<StubController>(Uuid{})).error(),
              QXErrc::InvalidArgument);
    EXPECT_EQ(InstanceControllerRegistry::add(std::make_shared<StubController>(a_)).error(),
              QXErrc::AlreadyExists);
    EXPECT_TRUE(InstanceControllerRegistry::add(first));
    EXPECT_EQ(*InstanceControllerRegistry::get(a_), first);
}

TEST_F(InstanceControllerRegistryTest, AddReplacesADeadEntry) {
    addController(a_);
    auto second = addController(a_);

    EXPECT_EQ(*InstanceControllerRegistry::get(a_), second);
}

TEST_F(InstanceControllerRegistryTest, RemapMovesTheEntry) {
    auto controller = addController(a_);

    ASSERT_TRUE(InstanceControllerRegistry::remapUuid(a_, b_));

    EXPECT_EQ(InstanceControllerRegistry::get(a_).error(), QXErrc::NotInRegistry);
    EXPECT_EQ(*InstanceControllerRegistry::get(b_), controller);
    EXPECT_TRUE(InstanceControllerRegistry::remapUuid(b_, b_));
    EXPECT_EQ(*InstanceControllerRegistry::get(b_), controller);
}

TEST_F(InstanceControllerRegistryTest, RemapRefusesAnIdHeldByAnotherLiveController) {
    auto first = addController(a_);
    auto second = addController(b_);

    EXPECT_EQ(InstanceControllerRegistry::remapUuid(a_, b_).error(), QXErrc::AlreadyExists);
    EXPECT_EQ(*InstanceControllerRegistry::get(a_), first);
    EXPECT_EQ(*InstanceControllerRegistry::get(b_), second);

    second.reset();
    EXPECT_TRUE(InstanceControllerRegistry::remapUuid(a_, b_));
    EXPECT_EQ(*InstanceControllerRegistry::get(b_), first);
}

// A controller remaps its id while holding its own lock, and may do so from inside a stop.
TEST_F(InstanceControllerRegistryTest, AControllerMayUseTheRegistryWhileBeingStopped) {
    auto controller = addController(a_);
    controller->onStop = [&](bool) { return InstanceControllerRegistry::remapUuid(a_, b_); };

    EXPECT_TRUE(InstanceControllerRegistry::stopInstance(a_));
    EXPECT_EQ(*InstanceControllerRegistry::get(b_), controller);
}

TEST_F(InstanceControllerRegistryTest, KeepsTheControllerAliveForTheLengthOfAStop) {
    auto owner = addController(a_);
    std::weak_ptr<StubController> watch = owner;
    owner->onStop = [&](bool) -> expected<void> {
        owner.reset();
        EXPECT_FALSE(watch.expired());
        return {};
    };

    EXPECT_TRUE(InstanceControllerRegistry::stopInstance(a_));
    EXPECT_TRUE(watch.expired());
}

TEST_F(InstanceControllerRegistryTest, AStopHookTakesTheRequestInsteadOfAController) {
    auto controller = addController(a_);
    bool controllerStopped = false;
    controller->onStop = [&](bool) -> expected<void> {
        controllerStopped = true;
        return {};
    };
    std::optional<Uuid> requested;
    qx::testing::setStopInstanceHook([&](const Uuid& id) -> expected<void> {
        requested = id;
        return unexpected(QXErrc::NotAvailable);
    });

    EXPECT_EQ(InstanceControllerRegistry::stopInstance(a_).error(), QXErrc::NotAvailable);
    EXPECT_EQ(requested, a_);
    EXPECT_FALSE(controllerStopped);

    qx::testing::setStopInstanceHook({});
    EXPECT_TRUE(InstanceControllerRegistry::stopInstance(a_));
    EXPECT_TRUE(controllerStopped);
}

}  // namespace
}  // namespace tavrin::qx
