/*
 * Runs controllers against real solutions loaded from fixture folders, whose Lua scripts report
 * each step to a shared probe. The tests compare how often each message was reported, waiting for
 * those steps that happen on other threads. One solution has a worker and is restarted and stopped
 * from outside; the other has none and ends by itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "instance_controller_impl.h"
#include "instance_controller_test_support.h"
#include "qx/instance_controller_registry.h"
#include "qx/solutions.h"
#include "qx/thread.h"
#include "solution_impl.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using test::ControllerTest;
using test::luaProbe;
using test::waitUntil;

// An instance travels from its configuration file through a real solution and its scripts to
// its worker threads and back.
class ControllerRoadTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        (void)luaProbe();
        // The tests compare exact counts, so messages left by an earlier test must not remain.
        luaProbe().clear();
    }

    std::shared_ptr<iface::Solution> loadSolution(const std::string& folder) {
        const auto path = std::filesystem::absolute(test::fixture("controller", folder));
        auto solution = std::make_shared<SolutionImpl>(path.string());
        // EXPECT because ASSERT works only in functions that return void; the solution is returned
        // even if a step fails.
        EXPECT_TRUE(solution->initialize());
        EXPECT_TRUE(api::solutions::addSolution(solution));
        return solution;
    }
};

TEST_F(ControllerRoadTest, InstanceRunsItsScriptsAndWorkersAndStopsAgain) {
    const auto solution = loadSolution("road");
    writeConfig("gates/north.json", R"({"Solution": "road-id", "Stream": {"fps": 12}})");
    const auto controller = fromFile("gates/north.json");
    EXPECT_EQ(controller->getConfig()
                  .value()
                  ->getChildIfSet("Stream")
                  ->getChildIfSet("fps")
                  ->getValue<int>()
                  .value(),
              12);

    ASSERT_TRUE(controller->startInstance());
    EXPECT_TRUE(controller->isInstanceRunning());
    // The worker reports from its own thread, so its message has to be waited for; the startup
    // messages are in by then.
    ASSERT_TRUE(waitUntil([] { return luaProbe().count("worker ready") == 1; }));
    EXPECT_EQ(luaProbe().count("solution startup"), 1U);
    EXPECT_EQ(luaProbe().count("created north"), 1U);
    EXPECT_EQ(luaProbe().count("solution start north"), 1U);
    // The instance script is started with the stored display name; here the file's stem.
    EXPECT_EQ(luaProbe().count("started north"), 1U);

    ASSERT_TRUE(controller->restartInstance());
    // The probe is not cleared in between, so counts add up: two starts give two messages, and the
    // one stop so far gives one.
    ASSERT_TRUE(waitUntil([] { return luaProbe().count("worker ready") == 2; }));
    EXPECT_EQ(luaProbe().count("solution stop north"), 1U);
    EXPECT_EQ(luaProbe().count("solution startup"), 2U);

    ASSERT_TRUE(controller->stopInstance(false));
    EXPECT_FALSE(controller->isInstanceLoaded());
    EXPECT_EQ(luaProbe().count("solution stop north"), 2U);
    // One shutdown belongs to the restart and one to the final stop, so each of the two startups
    // has its counterpart.
    EXPECT_EQ(luaProbe().count("solution shutdown"), 2U);
    EXPECT_TRUE(solution->getLinkedInstances().empty());
}

// The main script thread of an instance without workers has it stopped through the host's
// controller registry; the instance stays marked as meant to run.
TEST_F(ControllerRoadTest, InstanceWithoutWorkersIsStoppedThroughTheRegistry) {
    // The counter is global and may not be zero here, so the end of the test compares with this
    // value.
    const int detachedBefore = api::thread::detachedThreadCount;
    const auto solution = loadSolution("idle");
    const auto controller = std::make_shared<InstanceControllerImpl>();
    ASSERT_TRUE(controller->initializeFromMemory(
        test::parseJson(R"({"Solution": "idle-id", "DisplayName": "idle"})")));
    // Must come before the start, because the script's thread finds the controller through the
    // registry when it has the instance stopped.
    ASSERT_TRUE(InstanceControllerRegistry::add(controller));

    ASSERT_TRUE(controller->startInstance());
    EXPECT_EQ(luaProbe().count("started idle"), 1U);
    // The stop comes from another thread at a time of its own, hence the polling.
    EXPECT_TRUE(waitUntil([&] { return !controller->isInstanceLoaded(); }));
    EXPECT_TRUE(solution->getLinkedInstances().empty());
    // Waits until the thread that did the stopping has ended too, so that it does not outlive the
    // test.
    EXPECT_TRUE(waitUntil([&] { return api::thread::detachedThreadCount == detachedBefore; }));
}

}  // namespace
}  // namespace tavrin::qx
