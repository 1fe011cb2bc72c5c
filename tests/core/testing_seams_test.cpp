/*
 * Checks the test hooks that make core calls fail and swap factory implementations. The fault
 * tests arm a fault for a CoreCall and then ask the core's own injectedFault check, without doing
 * the work of the real call. Armed faults outlive the statement that sets them, so the fixture
 * clears them after each test.
 */
#include <gtest/gtest.h>

#include "../../src/core/src/fault_injection.h"
#include "qx/kvdict.h"
#include "qx/testing.h"
#include "qx/thread.h"

namespace tavrin::qx {
namespace {

namespace seams = qx::testing;
using seams::CoreCall;

class FaultInjectionTest : public ::testing::Test {
protected:
    void TearDown() override { seams::clearFaults(); }
};

// Success means that no armed fault matched; leaving the type out stands for a call that has no
// thread type.
expected<void> call(CoreCall which, std::optional<ThreadType> type = std::nullopt) {
    return internal::injectedFault(which, type);
}

TEST_F(FaultInjectionTest, ArmedCallsFailWithTheirErrorUntilCleared) {
    EXPECT_TRUE(call(CoreCall::SaveJsonToDisk));

    seams::setFault(CoreCall::SaveJsonToDisk, QXErrc::SaveFailed);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(call(CoreCall::SaveJsonToDisk).error(), QXErrc::SaveFailed);
    }
    EXPECT_TRUE(call(CoreCall::PostEvent));
    seams::clearFault(CoreCall::SaveJsonToDisk);
    EXPECT_TRUE(call(CoreCall::SaveJsonToDisk));
}

TEST_F(FaultInjectionTest, ALimitedFaultIsUsedUpByItsCalls) {
    seams::setFault(CoreCall::BindEvent, QXErrc::RuntimeNotRunning, 2);

    EXPECT_FALSE(call(CoreCall::BindEvent));
    EXPECT_FALSE(call(CoreCall::BindEvent));
    EXPECT_TRUE(call(CoreCall::BindEvent));
}

TEST_F(FaultInjectionTest, AThreadTypeLimitsTheCallsThatMatch) {
    seams::setFault(CoreCall::RegisterThread, QXErrc::OperationFailed, 1, ThreadType::Worker);

    // Calls that do not match leave the count alone: the Background and the untyped call pass, the
    // first Worker call uses up the single failure, and the second one passes.
    EXPECT_TRUE(call(CoreCall::RegisterThread, ThreadType::Background));
    EXPECT_TRUE(call(CoreCall::RegisterThread));
    EXPECT_FALSE(call(CoreCall::RegisterThread, ThreadType::Worker));
    EXPECT_TRUE(call(CoreCall::RegisterThread, ThreadType::Worker));
}

TEST_F(FaultInjectionTest, AScopedFaultLastsForItsScope) {
    {
        seams::ScopedFault fault(CoreCall::PinOnCpuCore, QXErrc::OperationFailed);
        EXPECT_EQ(call(CoreCall::PinOnCpuCore).error(), QXErrc::OperationFailed);
    }
    EXPECT_TRUE(call(CoreCall::PinOnCpuCore));
}

TEST(ScopedImplementationTest, SwapsAFactoryImplementationForItsScope) {
    using TreeFactory = api::factory::Factory<iface::KVDict>;
    {
        seams::ScopedImplementation<TreeFactory> failing(
            "DEFAULT", [] { return std::unique_ptr<iface::KVDict>{}; });
        // A creator that returns null comes out as OperationFailed, which tells it from a missing
        // creator, reported as NotFound below.
        EXPECT_EQ(TreeFactory::create("DEFAULT").error(), QXErrc::OperationFailed);
    }
    EXPECT_TRUE(TreeFactory::create("DEFAULT"));

    {
        // No creator was registered as extra before, so the end of the scope removes the name
        // instead of restoring one.
        seams::ScopedImplementation<TreeFactory> added(
            "extra", [] { return std::unique_ptr<iface::KVDict>{}; });
    }
    EXPECT_EQ(TreeFactory::create("extra").error(), QXErrc::NotFound);
}

}  // namespace
}  // namespace tavrin::qx
