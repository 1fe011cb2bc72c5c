/*
 * Checks that a script callback which never returns cannot hold up a stop for good: the stop has
 * to end within the engine's grace period plus a margin, and the interrupt has to be logged. One
 * test drives the instance directly, the other goes through a controller whose solution loads the
 * script while linking. Both read the process-wide Lua probe and log capture, so these are cleared
 * before a script runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "instance_controller_impl.h"
#include "instance_controller_test_support.h"
#include "qx/iface/script_engine.h"
#include "qx/log.h"
#include "script_stop_test_support.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using namespace std::chrono_literals;

// Time for the interrupted code to leave and for the threads to end, on a loaded machine.
constexpr auto kStopLimit = iface::ScriptEngine::kStopGracePeriod + 2s;

// The plug-in's records and the core's, which report a failing onStartInstance.
test::LogCapture& allLogs() {
    // The static's initialiser attaches the core's logger to the capture once per process, on the
    // first call; later calls only return the capture.
    static const bool coreAttached = [] {
        api::log::init(plog::verbose, &test::logCapture());
        return true;
    }();
    (void)coreAttached;
    return test::logCapture();
}

bool loggedInterrupt() {
    for (const auto& entry : allLogs().entries()) {
        if (entry.message.find("instance is stopping") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(ScriptStopSlowTest, CallbackThatNeverReturnsIsInterruptedAfterTheGracePeriod) {
    // onCreateInstance, onStartInstance, a worker's init function and its run function.
    for (const char* name : {"create", "start", "init", "run"}) {
        SCOPED_TRACE(name);
        const auto instance = test::stoppingCase(name);
        // The previous case's interrupt record would otherwise satisfy loggedInterrupt() here.
        allLogs().clear();
        EXPECT_LT(test::stopOnceReached(*instance, "spinning"), kStopLimit);
        EXPECT_TRUE(loggedInterrupt());
        EXPECT_FALSE(instance->isRunning());
        test::endCase(*instance);
    }
}

// Loads its instance's script the way the solution does.
class ScriptLoadingSolution : public test::RecordingSolution {
public:
    ScriptLoadingSolution() : RecordingSolution("sol", test::parseJson("{}")) {}

    // The script loads inside the link step, so onCreateInstance runs while the controller is
    // still loading. A load error becomes the link's result and the base class is then not called;
    // an expired instance skips the load.
    expected<void> linkInstance(std::weak_ptr<iface::Instance> instance) override {
        if (const auto live = instance.lock()) {
            if (auto loaded = live->lua()->loadLuaScript(test::kStoppingScript); !loaded) {
                return loaded;
            }
        }
        return RecordingSolution::linkInstance(instance);
    }
};

class ScriptStopControllerTest : public test::ControllerTest {};

TEST_F(ScriptStopControllerTest, StopReachesALoadWhoseOnCreateInstanceNeverReturns) {
    (void)test::luaProbe();
    // A "spinning" left by an earlier test would end the wait below before this script has run.
    test::luaProbe().clear();
    allLogs().clear();
    const auto solution = std::make_shared<ScriptLoadingSolution>();
    ASSERT_TRUE(api::solutions::addSolution(solution));
    const auto controller = fromMemory(
        R"({"DisplayName": "create", "Solution": "sol", "AutoStart": false, "AutoRestart": false,
            "ReadOnly": false, "SystemInstance": false})");
    std::thread loader([&controller] { (void)controller->loadInstance(); });
    ASSERT_TRUE(test::waitUntil([] { return test::luaProbe().count("spinning") > 0; }));

    const auto begin = std::chrono::steady_clock::now();
    (void)controller->stopInstance(false);
    // Joining inside the timed span makes the limit cover the interrupted load as well as the
    // stop.
    loader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kStopLimit);
    EXPECT_TRUE(loggedInterrupt());
}

}  // namespace
}  // namespace tavrin::qx
