/*
 * Drives a controller through load, start, restart, stop, unload and destruction against stubs
 * that count calls and can be told to fail. A load stores the new instance, initialises it, links
 * it to its solution and then hands it to the solution manager, so the step that fails decides
 * what is left behind for the next call. A stop or unload asks the manager first, then unlinks the
 * instance and waits for other holders to let go of it. The tests read the outcome from the
 * returned error, the counters in the solution and manager stubs, and the captured log. The later
 * tests cover how the manager itself is looked up, attached and kept.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "instance_controller_impl.h"
#include "instance_controller_test_support.h"
#include "qx/config.h"
#include "qx/system.h"
#include "qx/testing.h"
#include "qx/thread.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using namespace std::chrono_literals;
using test::ControllerTest;
using test::isError;
using test::StubSolutionManager;
using test::textAt;

// Only a list of members without braces: a test puts "{" and any members of its own, each followed
// by a comma, in front and "}" behind. The list must therefore not end in a comma.
constexpr const char* kFlags =
    R"("AutoStart": false, "AutoRestart": false, "ReadOnly": false, "SystemInstance": false)";

// Every test has the solution "sol" with a solution manager of its own.
class ControllerLifecycleTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        solution_ = addSolution("sol");
    }

    // A controller of the solution "sol", initialised from memory.
    std::unique_ptr<InstanceControllerImpl> solutionController() {
        return fromMemory(std::string(R"({"DisplayName": "cam", "Solution": "sol", )") + kFlags +
                          "}");
    }

    // Null until SetUp has run; the counters links and unlinks show how often the controller
    // reached the solution.
    std::shared_ptr<test::RecordingSolution> solution_;
    std::shared_ptr<StubSolutionManager> manager_ = std::make_shared<StubSolutionManager>();
    // Members are initialised in the order of their declaration, so this one must stay below
    // manager_; above it, the handler would be given a shared_ptr that is not yet constructed.
    test::ScopedManagerHandler handler_{"sol", manager_};
};

TEST_F(ControllerLifecycleTest, LoadLinksTheInstanceAndHandsItToTheManager) {
    const auto controller = solutionController();
    const auto loaded = controller->loadInstance();
    ASSERT_TRUE(loaded);
    const auto instance = *loaded;
    EXPECT_EQ(instance->getInstanceId(), controller->getInstanceId());
    EXPECT_EQ(instance->getName(), "cam");
    EXPECT_EQ(instance->getSolution(), solution_);
    // The solution lists its instances by id, so the link is checked with the id that instance and
    // controller share.
    EXPECT_TRUE(solution_->getLinkedInstances().contains(instance->getInstanceId()));
    EXPECT_EQ(manager_->attached.load(), controller.get());
    EXPECT_EQ(manager_->loadedCalls, 1);
    EXPECT_TRUE(controller->isInstanceLoaded());
    EXPECT_FALSE(controller->isInstanceRunning());
    EXPECT_TRUE(test::logCapture().contains(plog::debug, "Using solution manager handler for sol"));
    EXPECT_TRUE(test::logCapture().contains(plog::debug, "Created solution manager"));

    // The instance shares the controller's configuration tree.
    EXPECT_EQ(textAt(instance->config()->getValue(), "DisplayName"), "cam");
    // Both sides are shared pointers, so this compares identity: a copy with equal content would
    // fail.
    EXPECT_EQ(instance->config()->getValue(), controller->getConfig().value());

    // A second load runs none of the steps.
    EXPECT_EQ(controller->loadInstance().value(), instance);
    EXPECT_EQ(solution_->links, 1);
    EXPECT_EQ(manager_->loadedCalls, 1);
}

// The flags carry no "DisplayName", which leaves the id as the only source of a name.
TEST_F(ControllerLifecycleTest, InstanceWithoutStoredNameIsNamedAfterItsId) {
    const auto controller = fromMemory(std::string("{") + kFlags + "}");
    const auto instance = controller->loadInstance().value();
    EXPECT_EQ(instance->getName(), controller->getInstanceId().toString());
}

TEST_F(ControllerLifecycleTest, LoadWithoutSolutionFallsBackToTheDefaultManager) {
    const auto controller = fromMemory(std::string("{") + kFlags + "}");
    ASSERT_TRUE(controller->loadInstance());
    EXPECT_TRUE(test::logCapture().contains(
        plog::debug, "No solution was set. Falling back to default solution manager."));
    EXPECT_TRUE(controller->getSolutionManager());
    // The solution "sol" exists in this test too, but the configuration does not name it, so it
    // must stay unlinked.
    EXPECT_EQ(solution_->links, 0);
}

TEST_F(ControllerLifecycleTest, UserParametersAreWrittenAsTextAtEveryLoad) {
    // Set before the load because the load is what writes them into the configuration. The slash
    // in a key separates levels: "Stream/fps" ends up as the child "fps" of "Stream", and its
    // value stays the text "12" rather than a number.
    ASSERT_TRUE(api::config::setUserParameters({{"Stream/fps", "12"}, {"Label", "north"}}));
    const auto controller = solutionController();
    ASSERT_TRUE(controller->loadInstance());
    const auto config = controller->getConfig().value();
    EXPECT_EQ(textAt(config->getChildIfSet("Stream"), "fps"), "12");
    EXPECT_EQ(textAt(config, "Label"), "north");
}

TEST_F(ControllerLifecycleTest, RefusedLoadKeepsTheInstanceForTheNextStart) {
    manager_->allowLoad = false;
    const auto controller = solutionController();
    // The manager's refusal comes after storing and linking, so the load reports an error while
    // the instance remains loaded and linked.
    EXPECT_TRUE(isError(controller->loadInstance(), QXErrc::NotLoaded));
    EXPECT_TRUE(controller->isInstanceLoaded());
    EXPECT_EQ(solution_->getLinkedInstances().size(), 1U);

    // allowLoad is still false here. The start succeeds all the same because it takes the stored
    // instance instead of asking the manager again, which is why the count below stays at 1.
    ASSERT_TRUE(controller->startInstance());
    EXPECT_TRUE(controller->isInstanceRunning());
    EXPECT_EQ(manager_->loadedCalls, 1);
}

TEST_F(ControllerLifecycleTest, FailedInitialisationLeavesTheInstanceStored) {
    // Has to be in place before the load, which is when the instance is created and initialised.
    const test::ScopedInstanceBehaviour failing({.initializeError = QXErrc::OperationFailed});
    const auto controller = solutionController();
    EXPECT_TRUE(isError(controller->loadInstance(), QXErrc::OperationFailed));
    ASSERT_TRUE(controller->isInstanceLoaded());
    const auto stored = controller->getInstance().value().lock();
    // Initialisation comes before the link, so its failure means that the solution never hears of
    // the instance.
    EXPECT_EQ(solution_->links, 0);
    // A load looks only at whether an instance is stored: the second call returns the same object
    // as a success and does not repeat the failed step.
    EXPECT_EQ(controller->loadInstance().value(), stored);
}

TEST_F(ControllerLifecycleTest, FailedRegistrationOrFactoryIsTheLoadsResult) {
    const auto controller = fromMemory(std::string("{") + kFlags + "}");
    {
        const testing::ScopedFault refused(testing::CoreCall::RegisterThreadScoped,
                                           QXErrc::RuntimeNotRunning);
        // Registration comes after the instance is stored, so this failure leaves one behind,
        // whereas the missing factory further down leaves none.
        EXPECT_TRUE(isError(controller->loadInstance(), QXErrc::RuntimeNotRunning));
        EXPECT_TRUE(controller->isInstanceLoaded());
        // Needed for the second half of the test: with an instance still stored, the next load
        // would return it and never get to the factory. This unload succeeds because no solution
        // is set and there is no link to undo.
        EXPECT_TRUE(controller->unloadInstance());
    }
    const test::ScopedInstanceBehaviour noFactory({});
    (void)test::InstanceFactory::unregisterImplementation("DEFAULT");
    EXPECT_TRUE(isError(controller->loadInstance(), QXErrc::NotFound));
    EXPECT_FALSE(controller->isInstanceLoaded());
}

TEST_F(ControllerLifecycleTest, FailedLinkLeavesAnInstanceThatCannotBeUnloaded) {
    solution_->linkError = QXErrc::OperationFailed;
    const auto controller = solutionController();
    EXPECT_TRUE(isError(controller->loadInstance(), QXErrc::OperationFailed));
    EXPECT_TRUE(controller->isInstanceLoaded());
    // The link comes before the hand-over, so the manager was not told about this instance.
    EXPECT_EQ(manager_->loadedCalls, 0);

    // Unloading has to unlink the instance, and the solution does not know it. Stop and restart go
    // through the same unload and pass on its NotFound, so the instance stays stored after all
    // three calls.
    EXPECT_TRUE(isError(controller->unloadInstance(), QXErrc::NotFound));
    EXPECT_TRUE(isError(controller->stopInstance(false), QXErrc::NotFound));
    EXPECT_TRUE(isError(controller->restartInstance(), QXErrc::NotFound));
    EXPECT_TRUE(controller->isInstanceLoaded());
}

TEST_F(ControllerLifecycleTest, StartStopAndRestartWorkOnNewInstanceObjects) {
    const auto controller = solutionController();
    ASSERT_TRUE(controller->startInstance());
    EXPECT_TRUE(controller->isInstanceRunning());
    // Held weakly on purpose: a shared pointer kept here would be a further reference, for which
    // the unload inside the restart would wait.
    const std::weak_ptr<iface::Instance> first = controller->getInstance().value();

    ASSERT_TRUE(first.lock()->setPause(true));
    EXPECT_TRUE(controller->isInstancePaused());
    ASSERT_TRUE(controller->restartInstance());
    // The old instance is gone: the controller held its only lasting reference.
    EXPECT_TRUE(first.expired());
    auto second = controller->getInstance().value().lock();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->isRunning());
    // The pause belonged to the old object and is not carried over to the new one.
    EXPECT_FALSE(controller->isInstancePaused());
    EXPECT_EQ(solution_->getLinkedInstances().size(), 1U);
    EXPECT_EQ(solution_->unlinks, 1);

    const std::weak_ptr<iface::Instance> secondWeak = second;
    // Let go before the stop, or the unload would wait for this reference and end in an error
    // after half a second.
    second.reset();
    ASSERT_TRUE(controller->stopInstance(false));
    EXPECT_FALSE(controller->isInstanceLoaded());
    EXPECT_TRUE(secondWeak.expired());
    EXPECT_TRUE(solution_->getLinkedInstances().empty());
    EXPECT_TRUE(isError(controller->getInstance(), QXErrc::NotLoaded));
    // A stop asks the manager twice: in the stop and in the unload.
    EXPECT_EQ(manager_->unloadingCalls, 4);
}

TEST_F(ControllerLifecycleTest, StartingARunningInstanceKeepsIt) {
    const auto controller = solutionController();
    ASSERT_TRUE(controller->startInstance());
    // The refused second start must not disturb the first, so the instance is checked to be
    // running afterwards.
    EXPECT_TRUE(isError(controller->startInstance(), QXErrc::AlreadyRunning));
    EXPECT_TRUE(controller->isInstanceRunning());
}

TEST_F(ControllerLifecycleTest, StartWhileTheRuntimeDoesNotRunUnloadsAgain) {
    api::setRunning(false);
    const auto controller = solutionController();
    // The load itself works without a running runtime, as the counters show: one link and one
    // hand-over. Only the start fails, and it then undoes its own load, so nothing is stored or
    // linked afterwards.
    EXPECT_TRUE(isError(controller->startInstance(), QXErrc::RuntimeNotRunning));
    EXPECT_FALSE(controller->isInstanceLoaded());
    EXPECT_EQ(solution_->links, 1);
    EXPECT_EQ(solution_->unlinks, 1);
    EXPECT_EQ(manager_->loadedCalls, 1);
    EXPECT_TRUE(solution_->getLinkedInstances().empty());
}

TEST_F(ControllerLifecycleTest, StopOnlyRecordsWhetherTheInstanceShouldRun) {
    const auto controller = solutionController();
    // With nothing loaded an unload is an error, but a stop is a success because it still has its
    // argument to record.
    EXPECT_TRUE(isError(controller->unloadInstance(), QXErrc::NotLoaded));
    EXPECT_TRUE(controller->stopInstance(false));
    ASSERT_TRUE(controller->startInstance());
    // Passing true does not keep the instance alive: it is unloaded just as with false.
    EXPECT_TRUE(controller->stopInstance(true));
    EXPECT_FALSE(controller->isInstanceLoaded());
    // Restarting with nothing loaded is a plain start.
    EXPECT_TRUE(controller->restartInstance());
    EXPECT_TRUE(controller->isInstanceRunning());
}

TEST_F(ControllerLifecycleTest, ManagerCanRefuseStopsAndUnloads) {
    const auto controller = solutionController();
    ASSERT_TRUE(controller->startInstance());
    // From here on the manager refuses. Stop, unload and restart each ask it before they change
    // anything, so all three fail and the instance keeps running.
    manager_->allowUnload = false;
    EXPECT_TRUE(isError(controller->stopInstance(false), QXErrc::OperationFailed));
    EXPECT_TRUE(
        test::logCapture().contains(plog::error, "Cannot stop instance via solution manager"));
    EXPECT_TRUE(isError(controller->unloadInstance(), QXErrc::OperationFailed));
    EXPECT_TRUE(
        test::logCapture().contains(plog::error, "Cannot unload instance via solution manager"));
    EXPECT_TRUE(isError(controller->restartInstance(), QXErrc::OperationFailed));
    EXPECT_TRUE(controller->isInstanceRunning());
    // Consent is given again before the controller goes out of scope, since its destructor stops
    // the running instance.
    manager_->allowUnload = true;
}

TEST_F(ControllerLifecycleTest, UnloadGivesUpOnAHolderAfterHalfASecond) {
    const auto controller = solutionController();
    // This copy is the one foreign reference that the unload waits for, and the "(1)" in the log
    // message counts it.
    auto held = controller->loadInstance().value();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(isError(controller->unloadInstance(), QXErrc::OperationFailed));
    // The unload must use up its full waiting time before it gives up; the wait is logged once,
    // not at each check.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 500ms);
    EXPECT_EQ(
        test::logCapture().count(plog::debug, "Waiting for instance references to be returned (1)"),
        1U);
    EXPECT_TRUE(test::logCapture().contains(
        plog::error, "Cannot delete cam. Instance is still in use with 1 references"));
    // Despite the error the controller has dropped its own reference. The use count of 1 below
    // shows that the test is now the sole owner.
    EXPECT_FALSE(controller->isInstanceLoaded());
    EXPECT_EQ(held.use_count(), 1);
}

TEST_F(ControllerLifecycleTest, UnloadGoesOnOnceTheHolderLetsGo) {
    const auto controller = solutionController();
    auto held = controller->loadInstance().value();
    // Lets go as soon as the unload has begun to wait, however late this thread runs.
    std::thread holder([&held] {
        (void)test::waitUntil([] {
            return test::logCapture().contains(plog::debug,
                                               "Waiting for instance references to be returned");
        });
        // Runs while the main thread is inside unloadInstance; the main thread does not touch held
        // until the join.
        held.reset();
    });
    const auto begin = std::chrono::steady_clock::now();
    // EXPECT rather than ASSERT between the start of the thread and the join: an early return
    // would destroy a joinable std::thread, which ends the whole program.
    EXPECT_TRUE(controller->unloadInstance());
    // The bound lies below the 500 ms limit, so it tells an unload that noticed the release from
    // one that waited to the end.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 450ms);
    holder.join();
    EXPECT_FALSE(controller->isInstanceLoaded());
    EXPECT_FALSE(test::logCapture().contains(plog::error, "Cannot delete"));
}

// ---- Solution manager ---------------------------------------------------------------------

TEST_F(ControllerLifecycleTest, ManagerLookUpWithoutFallback) {
    // A solution without a registered handler, unlike "sol", for which the fixture registers one.
    const auto noHandler = addSolution("other");
    const auto controller = fromMemory(std::string(R"({"Solution": "other", )") + kFlags + "}");
    // Without fallback the failed look-up stores nothing, so the next call searches again and can
    // take the default manager.
    EXPECT_TRUE(isError(controller->enableSolutionManager(false), QXErrc::HandlerNotFound));
    EXPECT_TRUE(
        test::logCapture().contains(plog::debug, "No solution manager handle was found for other"));
    ASSERT_TRUE(controller->enableSolutionManager(true));
    EXPECT_TRUE(test::logCapture().contains(
        plog::debug, "No solution manager handle was found for other. Falling back to default."));
    // Once a manager is stored every call succeeds at once.
    EXPECT_TRUE(controller->enableSolutionManager(false));

    const auto unsolved = fromMemory(std::string("{") + kFlags + "}");
    // With no solution configured there is no name to look up: the error differs from that of a
    // missing handler, and only the fallback yields a manager.
    EXPECT_TRUE(isError(unsolved->enableSolutionManager(false), QXErrc::SolutionNotFound));
    EXPECT_TRUE(isError(unsolved->getSolutionManagerOrCreate(false), QXErrc::SolutionNotFound));
    EXPECT_TRUE(unsolved->getSolutionManagerOrCreate(true));
}

TEST_F(ControllerLifecycleTest, HandlerThatMakesNoManagerIsNotFound) {
    const auto controller = solutionController();
    {
        const test::ScopedManagerHandler empty(
            "sol", [] { return std::shared_ptr<iface::SolutionManager>(); });
        // The fallback is allowed here and still not used: it covers a missing handler, not one
        // that returns null.
        EXPECT_TRUE(isError(controller->enableSolutionManager(true), QXErrc::HandlerNotFound));
        EXPECT_TRUE(test::logCapture().contains(plog::error, "made no manager"));
        EXPECT_TRUE(isError(controller->getSolutionManager(), QXErrc::NotFound));
    }
    // Nothing was stored, so the next call asks again.
    const test::ScopedManagerHandler restored("sol", manager_);
    EXPECT_EQ(controller->getSolutionManagerOrCreate(false).value(), manager_);
}

TEST_F(ControllerLifecycleTest, AttachErrorIsReturnedWithTheManagerKept) {
    manager_->attachError = QXErrc::OperationFailed;
    const auto controller = solutionController();
    EXPECT_TRUE(isError(controller->enableSolutionManager(true), QXErrc::OperationFailed));
    // The manager is stored although attaching it failed. The call below therefore succeeds
    // without attaching again.
    EXPECT_EQ(controller->getSolutionManager().value(), manager_);
    EXPECT_TRUE(controller->enableSolutionManager(true));
}

TEST_F(ControllerLifecycleTest, DestructorStopsAndUnlinksTheInstance) {
    // Declared outside the block so that it outlives the controller and can show that the
    // destructor released the instance.
    std::weak_ptr<iface::Instance> instance;
    {
        const auto controller = solutionController();
        ASSERT_TRUE(controller->startInstance());
        instance = controller->getInstance().value();
    }
    EXPECT_TRUE(instance.expired());
    EXPECT_TRUE(solution_->getLinkedInstances().empty());
}

}  // namespace
}  // namespace tavrin::qx
