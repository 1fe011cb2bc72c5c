#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instance_controller_impl.h"
#include "instance_controller_test_support.h"
#include "qx/system.h"
#include "qx/testing.h"
#include "qx/thread.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using namespace std::chrono_literals;
using test::ControllerTest;
using test::isError;
using test::waitUntil;

// Long enough for a thread that is due to act at once to have done so.
constexpr auto kSettle = 200ms;
// How long a thread of the controller may take to do what it is due to do on a loaded machine.
constexpr auto kPatience = 30s;

class ControllerAutoTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        solution_ = addSolution("sol");
    }

    std::shared_ptr<test::RecordingSolution> solution_;
    std::shared_ptr<test::StubSolutionManager> manager_ =
        std::make_shared<test::StubSolutionManager>();
    test::ScopedManagerHandler handler_{"sol", manager_};
};

TEST_F(ControllerAutoTest, AutoStartFlagStartsTheInstanceAtInitialisation) {
    for (const std::string name : {"cam", ""}) {
        test::logCapture().clear();
        const auto controller = fromMemory(test::autoConfigJson(true, false, name));
        EXPECT_TRUE(test::logCapture().contains(
            plog::debug, "Automatically starting instance: " +
                             controller->getInstanceId().toString() + " (" + name + ")"));
        EXPECT_TRUE(waitUntil([&] { return controller->isInstanceRunning(); }, kPatience)) << name;
    }
}

TEST_F(ControllerAutoTest, AutoStartOfARunningInstanceStartsNoThread) {
    const auto controller = fromMemory(test::autoConfigJson(false, false));
    ASSERT_TRUE(controller->startInstance());
    ASSERT_TRUE(controller->setAutoStart(true));
    EXPECT_TRUE(controller->getAutoStart());
    EXPECT_FALSE(test::logCapture().contains(plog::debug, "Automatically starting instance"));
    EXPECT_EQ(solution_->links, 1);
}

TEST_F(ControllerAutoTest, ClearingAutoStartEndsARetryingThreadAfterOneLastAttempt) {
    api::setRunning(false);
    const auto controller = fromMemory(test::autoConfigJson(true, false));
    // The first attempt has loaded, failed to start and unlinked the instance. It goes on to
    // destroy the instance under the lifecycle lock, which an unload waits for.
    ASSERT_TRUE(waitUntil([&] { return solution_->unlinks == 1; }, kPatience));
    EXPECT_TRUE(isError(controller->unloadInstance(), QXErrc::NotLoaded));
    // Right after an attempt the thread looks at its run flag, and a flag cleared before that
    // ends it without a last attempt; only a flag cleared while it waits earns one.
    std::this_thread::sleep_for(kSettle);

    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(controller->setAutoStart(false));
    // The thread did not wait out its period.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, test::kAutoPeriod / 2);
    EXPECT_EQ(solution_->links, 2);
    EXPECT_EQ(solution_->unlinks, 2);
    EXPECT_FALSE(controller->getAutoStart());
}

TEST_F(ControllerAutoTest, InstanceThatShouldRunIsRestartedWhenStopped) {
    const auto controller = fromMemory(test::autoConfigJson(false, false));
    ASSERT_TRUE(controller->startInstance());
    ASSERT_TRUE(controller->stopInstance(true));
    ASSERT_FALSE(controller->isInstanceLoaded());

    ASSERT_TRUE(controller->setAutoRestart(true));
    ASSERT_TRUE(waitUntil([&] { return controller->isInstanceRunning(); }, kPatience));
    ASSERT_TRUE(waitUntil(
        [&] { return test::logCapture().contains(plog::info, "Instance restarted successfully"); },
        kPatience));
    EXPECT_TRUE(test::logCapture().contains(plog::debug,
                                            "Automatically restarting stopped instance: " +
                                                controller->getInstanceId().toString() + " (cam)"));
}

TEST_F(ControllerAutoTest, PausedInstanceIsReplacedByANewOne) {
    const auto controller = fromMemory(test::autoConfigJson(false, false));
    ASSERT_TRUE(controller->startInstance());
    const std::weak_ptr<iface::Instance> paused = controller->getInstance().value();
    ASSERT_TRUE(paused.lock()->setPause(true));

    ASSERT_TRUE(controller->setAutoRestart(true));
    ASSERT_TRUE(
        waitUntil([&] { return paused.expired() && controller->isInstanceRunning(); }, kPatience));
    EXPECT_FALSE(controller->isInstancePaused());
    EXPECT_TRUE(
        test::logCapture().contains(plog::debug, "Automatically restarting paused instance: "));
}

TEST_F(ControllerAutoTest, InstanceThatShouldNotRunIsLeftStopped) {
    const auto controller = fromMemory(test::autoConfigJson(false, false));
    ASSERT_TRUE(controller->startInstance());
    ASSERT_TRUE(controller->stopInstance(false));
    ASSERT_TRUE(controller->setAutoRestart(true));
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(controller->isInstanceLoaded());
    EXPECT_FALSE(test::logCapture().contains(plog::debug, "Automatically restarting"));
}

// Makes a host call at the moment the automatic restart thread has decided to restart and logs
// so, before it restarts: the window in which a host's call used to be undone.
class HostCallOnRestartDecision {
public:
    explicit HostCallOnRestartDecision(std::function<void()> hostCall) {
        test::logCapture().setHook(
            [made = made_, hostCall = std::move(hostCall)](const test::LogCapture::Entry& entry) {
                if (entry.message.find("Automatically restarting") != std::string::npos &&
                    !made->exchange(true)) {
                    hostCall();
                }
            });
    }
    ~HostCallOnRestartDecision() { test::logCapture().setHook(nullptr); }
    HostCallOnRestartDecision(const HostCallOnRestartDecision&) = delete;
    HostCallOnRestartDecision& operator=(const HostCallOnRestartDecision&) = delete;

    bool made() const { return *made_; }

private:
    std::shared_ptr<std::atomic<bool>> made_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ControllerAutoTest, HostCallBetweenTheRestartDecisionAndTheRestartIsNotUndone) {
    struct Case {
        std::string name;
        // The instance is paused rather than stopped while it should run.
        bool paused;
        std::function<expected<void>(InstanceControllerImpl&)> hostCall;
        // Links the host's call makes.
        int hostLinks;
    };
    const std::vector<Case> cases = {
        {"stop of a stopped instance", false,
         [](InstanceControllerImpl& controller) { return controller.stopInstance(false); }, 0},
        {"stop of a paused instance", true,
         [](InstanceControllerImpl& controller) { return controller.stopInstance(false); }, 0},
        {"start of a stopped instance", false,
         [](InstanceControllerImpl& controller) { return controller.startInstance(); }, 1},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::logCapture().clear();
        const auto controller = fromMemory(test::autoConfigJson(false, false));
        ASSERT_TRUE(controller->startInstance());
        if (testCase.paused) {
            ASSERT_TRUE(controller->getInstance().value().lock()->setPause(true));
        } else {
            ASSERT_TRUE(controller->stopInstance(true));
        }
        const int linksBefore = solution_->links;
        std::weak_ptr<iface::Instance> afterHostCall;
        HostCallOnRestartDecision seam([&] {
            EXPECT_TRUE(testCase.hostCall(*controller));
            if (auto instance = controller->getInstance()) {
                afterHostCall = *instance;
            }
        });

        ASSERT_TRUE(controller->setAutoRestart(true));
        ASSERT_TRUE(waitUntil([&] { return seam.made(); }, kPatience));
        // Joins the thread once the pass under way has ended.
        ASSERT_TRUE(controller->setAutoRestart(false));

        EXPECT_EQ(solution_->links, linksBefore + testCase.hostLinks);
        EXPECT_EQ(controller->isInstanceLoaded(), testCase.hostLinks > 0);
        if (testCase.hostLinks > 0) {
            EXPECT_EQ(controller->getInstance().value().lock(), afterHostCall.lock());
            EXPECT_TRUE(controller->isInstanceRunning());
        }
        EXPECT_FALSE(test::logCapture().contains(plog::info, "Instance restarted successfully"));
        EXPECT_FALSE(test::logCapture().contains(plog::debug, "Failed to restart instance"));
    }
}

TEST_F(ControllerAutoTest, RefusedRestartIsLogged) {
    const auto controller = fromMemory(test::autoConfigJson(false, false));
    ASSERT_TRUE(controller->startInstance());
    ASSERT_TRUE(controller->getInstance().value().lock()->setPause(true));
    manager_->allowUnload = false;
    ASSERT_TRUE(controller->setAutoRestart(true));
    EXPECT_TRUE(waitUntil(
        [&] { return test::logCapture().contains(plog::debug, "Failed to restart instance: "); },
        kPatience));
    EXPECT_TRUE(controller->isInstancePaused());
    ASSERT_TRUE(controller->setAutoRestart(false));
    manager_->allowUnload = true;
}

TEST_F(ControllerAutoTest, RefusedRegistrationEndsTheAutomaticThreads) {
    const testing::ScopedFault refused(testing::CoreCall::RegisterThreadScoped,
                                       QXErrc::RuntimeNotRunning, testing::kEveryCall,
                                       ThreadType::Background);
    const auto controller = fromMemory(test::autoConfigJson(true, true));
    EXPECT_TRUE(waitUntil(
        [&] { return test::logCapture().count(plog::warning, "Failed to register thread: ") == 2; },
        kPatience));
    EXPECT_FALSE(controller->isInstanceLoaded());
    // The run flags stay set, and clearing them joins the ended threads.
    EXPECT_TRUE(controller->setAutoStart(false));
    EXPECT_TRUE(controller->setAutoRestart(false));
}

// ---- Asynchronous loading -----------------------------------------------------------------

TEST_F(ControllerAutoTest, AsynchronousLoadStoresTheInstanceInTheBackground) {
    const int detachedBefore = api::thread::detachedThreadCount;
    const auto controller = fromMemory(test::autoConfigJson(false, false));
    ASSERT_TRUE(controller->loadInstanceAsync());
    ASSERT_TRUE(waitUntil([&] { return controller->isInstanceLoaded(); }, kPatience));
    ASSERT_TRUE(
        waitUntil([&] { return api::thread::detachedThreadCount == detachedBefore; }, kPatience));
    EXPECT_EQ(solution_->links, 1);

    // With an instance loaded nothing more happens.
    ASSERT_TRUE(controller->loadInstanceAsync());
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(solution_->links, 1);
}

TEST_F(ControllerAutoTest, DestructorWaitsForARunningLoader) {
    const int detachedBefore = api::thread::detachedThreadCount;
    solution_->linkDelayMs = 200;
    std::weak_ptr<iface::Instance> loaded;
    {
        const auto controller = fromMemory(test::autoConfigJson(false, false));
        ASSERT_TRUE(controller->loadInstanceAsync());
        ASSERT_TRUE(waitUntil([&] { return controller->isInstanceLoaded(); }, kPatience));
        loaded = controller->getInstance().value();
    }
    EXPECT_EQ(solution_->links, 1);
    EXPECT_EQ(solution_->unlinks, 1);
    EXPECT_TRUE(loaded.expired());
    EXPECT_TRUE(
        waitUntil([&] { return api::thread::detachedThreadCount == detachedBefore; }, kPatience));
}

}  // namespace
}  // namespace tavrin::qx
