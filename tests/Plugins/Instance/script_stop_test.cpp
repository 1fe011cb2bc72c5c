#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sol/sol.hpp>

#include "instance_impl.h"
#include "qx/events.h"
#include "qx/iface/lua_manager.h"
#include "qx/iface/script_engine.h"
#include "qx/thread.h"
#include "script_stop_test_support.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using namespace std::chrono_literals;

TEST(ScriptStopTest, SleepEndsAsSoonAsTheInstanceIsAskedToStop) {
    // A worker's run function, and onCreateInstance while its load waits.
    for (const char* name : {"sleep", "create-sleeps"}) {
        SCOPED_TRACE(name);
        const auto instance = test::stoppingCase(name);
        EXPECT_LT(test::stopOnceReached(*instance, "sleeping"),
                  iface::ScriptEngine::kStopGracePeriod / 2);
        test::endCase(*instance);
    }
}

TEST(ScriptStopTest, WorkerStopOfAnInstanceNoControllerHoldsStopsIt) {
    const auto instance = test::stoppingCase("stops-itself");
    ASSERT_TRUE(instance->lua()->loadLuaScript(test::kStoppingScript));
    ASSERT_TRUE(instance->start());
    ASSERT_TRUE(test::waitUntil([] { return test::luaProbe().count("stop:true") > 0; }));
    EXPECT_TRUE(test::waitUntil(
        [&] { return !instance->isRunning() && instance->getState() == InstanceState::Stopped; }));
    test::endCase(*instance);
}

// Offers scripts `beginStart()`: starts the case's instance on another thread and returns once
// that start holds the instance and waits for its main script thread.
class StartOnTheSide {
public:
    explicit StartOnTheSide(std::shared_ptr<InstanceImpl> instance)
        : instance_(std::move(instance)) {
        iface::LuaManager::registerInitHandler("test-begin-start", [this](sol::state_view& lua) {
            lua.set_function("beginStart", [this] {
                starter_.emplace([this] { (void)instance_->start(); });
                (void)test::waitUntil(
                    [this] { return instance_->getState() == InstanceState::Starting; });
            });
            return true;
        });
    }
    ~StartOnTheSide() {
        if (starter_) {
            starter_->join();
        }
    }
    StartOnTheSide(const StartOnTheSide&) = delete;
    StartOnTheSide& operator=(const StartOnTheSide&) = delete;

private:
    std::shared_ptr<InstanceImpl> instance_;
    std::optional<std::thread> starter_;
};

constexpr unsigned kChildSeconds = 30;

// In a child process, which a deadlock would keep until the alarm ends it: loads the case,
// delivers "go" to what it bound, and exits with 0 once `done` holds.
template <class Done>
[[noreturn]] void runStartStopCase(const char* name, Done done) {
    alarm(kChildSeconds);
    const auto instance = test::stoppingCase(name);
    bool ok = false;
    {
        const StartOnTheSide side(instance);
        ok = static_cast<bool>(instance->lua()->loadLuaScript(test::kStoppingScript)) &&
             api::events::postEvent(std::make_shared<KValue>(), std::string(),
                                    instance->getInstanceId(), std::string("go")) &&
             test::waitUntil([&] { return done(*instance); }, 20s);
    }
    test::endCase(*instance);
    std::_Exit(ok ? EXIT_SUCCESS : EXIT_FAILURE);
}

bool started(InstanceImpl& instance) {
    return test::luaProbe().count("start asked") > 0 && instance.lua()->isRunning();
}

bool stopped(InstanceImpl& instance) {
    return test::luaProbe().count("stop:true") > 0 && !instance.isRunning() &&
           instance.getState() == InstanceState::Stopped;
}

TEST(ScriptStopDeathTest, StartOrStopFromCodeHoldingTheMainStateIsHandedOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // From onCreateInstance, and from functions bound in the main state, the second while a
    // start waits for that state.
    EXPECT_EXIT(runStartStopCase("create-starts", started), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(runStartStopCase("bus-starts", started), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(runStartStopCase("bus-stops", stopped), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin::qx
