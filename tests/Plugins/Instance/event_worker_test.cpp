/*
 * Checks how events posted for an instance reach the Lua callbacks of its event workers, and what
 * happens when a worker cannot be created. The fixture initializes an instance and loads
 * events.lua, whose functions note their calls in the shared probe, while log messages go to the
 * shared capture. deliver() posts and then drains, so the expectations after it see finished
 * deliveries. Failure and locking cases replace the script-engine creator or inject a refusal from
 * the core.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "instance_impl.h"
#include "lua_workers_impl.h"
#include "qx/events.h"
#include "qx/factory.h"
#include "qx/iface/script_engine.h"
#include "qx/kvalue.h"
#include "qx/testing.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using EngineFactory = api::factory::Factory<iface::ScriptEngine, const std::string&, bool>;

// Puts another "DEFAULT" script-engine creator in place for the length of a scope.
class EngineFactorySwap {
public:
    // The current creator is copied before the new one takes its place. A "DEFAULT" creator must
    // already be registered, as the lookup result is dereferenced unchecked; SetUp sees to that.
    explicit EngineFactorySwap(EngineFactory::Creator creator)
        : saved_(*EngineFactory::getImplementation("DEFAULT")) {
        EXPECT_TRUE(EngineFactory::registerImplementation("DEFAULT", std::move(creator)));
    }
    ~EngineFactorySwap() { EXPECT_TRUE(EngineFactory::registerImplementation("DEFAULT", saved_)); }
    // A copy would restore the saved creator a second time, possibly over a later swap.
    EngineFactorySwap(const EngineFactorySwap&) = delete;
    EngineFactorySwap& operator=(const EngineFactorySwap&) = delete;

private:
    EngineFactory::Creator saved_;
};

// Gives each test a fresh instance with the script loaded, but a probe and a log that outlive the
// test.
class EventWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::registerPluginOnce();
        // Both recorders are shared between tests, so leftovers would spoil the counts and the
        // exact list comparisons.
        probe().clear();
        log().clear();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on a
        // loaded script.
        ASSERT_TRUE(instance_->initialize());
        ASSERT_TRUE(workers().loadLuaScript(test::fixture("workers", "events.lua")));
    }

    iface::LuaWorkers& workers() { return *instance_->lua(); }

    // Posts on the event workers' channel and waits until every event has been delivered.
    void deliver(const std::vector<std::string>& values, const std::string& topic) {
        // A failed ASSERT leaves only deliver(), not the test that called it.
        for (const auto& value : values) {
            ASSERT_TRUE(api::events::postEvent(std::make_shared<KValue>(value), std::string(),
                                               instance_->getInstanceId(), topic));
        }
        ASSERT_TRUE(api::events::drain());
    }

    static test::LuaProbe& probe() { return test::luaProbe(); }
    static test::LogCapture& log() { return test::logCapture(); }

    // Built together with the fixture, before SetUp runs; initialize() is left to SetUp so that it
    // follows the plug-in's registration.
    std::shared_ptr<InstanceImpl> instance_ = test::makeInstance("events-cam");
};

TEST_F(EventWorkerTest, CallbackGetsTheEventsOfItsTopic) {
    ASSERT_TRUE(workers().createEventWorker("initEvents", "onEvent", "frames"));
    // Checked before anything is posted: the init function has already run once, with a userdata
    // argument, when createEventWorker returns.
    EXPECT_EQ(probe().count("init:userdata"), 1U);
    EXPECT_FALSE(log().contains(plog::error, "OnInit should return a boolean!"));

    deliver({"hello"}, "frames");
    deliver({"ignored"}, "alerts");
    // Right instance and topic, but posted with "output" as its second argument, so the callback
    // must not see it.
    ASSERT_TRUE(api::events::postEvent(std::make_shared<KValue>(std::string("other")),
                                       std::string("output"), instance_->getInstanceId(),
                                       std::string("frames")));
    // An event without a value is still delivered, and the callback receives nil in its place.
    ASSERT_TRUE(api::events::postEvent(nullptr, std::string(), instance_->getInstanceId(),
                                       std::string("frames")));
    ASSERT_TRUE(api::events::drain());

    // Comparing the whole ordered list also proves that "ignored" and "other" never arrived.
    EXPECT_EQ(probe().calls(), (std::vector<std::string>{"init:userdata", "event:hello:frames",
                                                         "event:nil:frames"}));
}

// An init function that returns no boolean costs an error record but does not stop the worker: the
// event is still delivered.
TEST_F(EventWorkerTest, InitWithoutABooleanStillCreatesTheEventWorker) {
    ASSERT_TRUE(workers().createEventWorker("initEventsNothing", "onEvent", "frames"));
    EXPECT_TRUE(log().contains(plog::error, "OnInit should return a boolean!"));
    deliver({"x"}, "frames");
    EXPECT_EQ(probe().count("event:x:frames"), 1U);
}

TEST_F(EventWorkerTest, EventWorkerThatCannotStartBindsNothing) {
    struct FailingCase {
        const char* initFn;
        const char* callbackFn;
        plog::Severity severity;
        const char* record;
        const char* detail;
        // Number of "init" entries the probe must hold after the attempt.
        std::size_t initCalls;
    };
    // A missing init function is logged as a warning, the other failures as errors. The last row
    // expects one init call because its init function succeeds and only the callback is missing.
    const FailingCase cases[] = {
        {"noSuchInit", "onEvent", plog::warning,
         "[worker] Missing or invalid onInit function for worker specified (noSuchInit)", "", 0},
        {"initEventsRaises", "onEvent", plog::error,
         "[worker] OnInit function failed: ", "init broke", 0},
        {"initEventsNumber", "onEvent", plog::error,
         "[worker] OnInit function failed: ", "attempt to call a number value", 0},
        {"initEventsNothing", "noSuchCallback", plog::error,
         "[worker] Missing or invalid onRun function for worker specified (noSuchCallback)", "", 1},
    };
    for (const auto& failing : cases) {
        // Names the failing row in the test output, as the rows share the same expectations.
        SCOPED_TRACE(failing.initFn);
        // Cleared for each row; otherwise a record left by an earlier row could satisfy this one.
        probe().clear();
        log().clear();
        const auto created = workers().createEventWorker(failing.initFn, failing.callbackFn, "t");
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), QXErrc::OperationFailed);
        EXPECT_TRUE(log().contains(failing.severity, failing.record));
        EXPECT_TRUE(log().contains(failing.severity, failing.detail));
        EXPECT_EQ(probe().count("init"), failing.initCalls);
        // Posting still succeeds with no worker bound to the topic. All rows use "t", so a binding
        // left by any of them would show up here.
        deliver({"lost"}, "t");
        EXPECT_EQ(probe().count("event:lost:t"), 0U);
    }
}

// The callback's global name has to be looked up again for each delivery. With "a" and "b" posted,
// the replaced callback handles "a" as first and "b" as second; the removed one handles "a", and
// "b" then fails with a single logged error on calling nil.
TEST_F(EventWorkerTest, ScriptMayReplaceOrRemoveItsCallback) {
    ASSERT_TRUE(workers().createEventWorker("initEvents", "onEventReplaced", "replace"));
    ASSERT_TRUE(workers().createEventWorker("initEvents", "onEventRemoved", "remove"));
    deliver({"a", "b"}, "replace");
    deliver({"a", "b"}, "remove");

    EXPECT_EQ(probe().count("first:a"), 1U);
    EXPECT_EQ(probe().count("second:b"), 1U);
    EXPECT_EQ(probe().count("removed:a"), 1U);
    EXPECT_EQ(probe().count("removed:b"), 0U);
    EXPECT_EQ(log().count(plog::error, "onCallback returned: "), 1U);
    EXPECT_TRUE(log().contains(plog::error, "attempt to call a nil value"));
}

TEST_F(EventWorkerTest, DeliveriesEnterTheEventWorkersStateOneAtATime) {
    // Only observes the engine; ownership goes to the caller of the creator.
    iface::ScriptEngine* engine = nullptr;
    {
        const auto saved = *EngineFactory::getImplementation("DEFAULT");
        // The lambda keeps its own copy of the earlier creator, because a lookup through the
        // factory would now find the lambda itself. The swap ends with this scope, once the worker
        // has its engine.
        const EngineFactorySwap recording([&engine, saved](const std::string& path, bool flag) {
            auto made = saved(path, flag);
            engine = made.get();
            return made;
        });
        ASSERT_TRUE(workers().createEventWorker("initEventsNothing", "onEventSlow", "slow"));
    }
    ASSERT_NE(engine, nullptr);
    probe().clear();
    {
        // Another thread inside the state: the deliveries wait for it to leave.
        const auto inside = engine->acquireState();
        // deliver() cannot be used here: it would drain while this thread holds the state, and the
        // deliveries would be waiting for that same state.
        for (const char* value : {"a", "b"}) {
            ASSERT_TRUE(api::events::postEvent(std::make_shared<KValue>(std::string(value)),
                                               std::string(), instance_->getInstanceId(),
                                               std::string("slow")));
        }
        // Gives deliveries that ignore the held state time to reach the probe and fail the check
        // below.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(probe().calls().empty());
    }
    // Runs after the guard's scope has ended, so the waiting deliveries can finish.
    ASSERT_TRUE(api::events::drain());
    // Each enter must be followed by its own leave; overlapping deliveries would give enter:a,
    // enter:b.
    EXPECT_EQ(probe().calls(),
              (std::vector<std::string>{"enter:a", "leave:a", "enter:b", "leave:b"}));
}

// The post after reset() must still succeed, but no callback may run for it.
TEST_F(EventWorkerTest, ResetEndsDeliveries) {
    ASSERT_TRUE(workers().createEventWorker("initEvents", "onEvent", "frames"));
    deliver({"before"}, "frames");
    ASSERT_TRUE(instance_->reset());
    deliver({"after"}, "frames");
    EXPECT_EQ(probe().count("event:before:frames"), 1U);
    EXPECT_EQ(probe().count("event:after:frames"), 0U);
}

TEST_F(EventWorkerTest, GoneInstanceFailsBeforeAnEngineIsMade) {
    std::atomic<int> engines{0};
    // Counts the calls and makes nothing, so even one attempt to create an engine shows in the
    // total.
    const EngineFactorySwap counting([&engines](const std::string&, bool) {
        ++engines;
        return std::unique_ptr<iface::ScriptEngine>();
    });
    // The temporary shared_ptr is gone at the end of this statement, leaving the weak_ptr expired
    // before the workers object is built.
    std::weak_ptr<iface::Instance> gone = test::makeInstance("gone");
    LuaWorkersImpl orphan(gone);
    const auto created = orphan.createEventWorker("initEvents", "onEvent", "frames");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), QXErrc::OperationFailed);
    EXPECT_EQ(engines, 0);
}

// The core's own error code must come back unchanged, unlike the script failures above, which give
// OperationFailed. Separate scopes lift the first refusal before the second is set up.
TEST_F(EventWorkerTest, CoreRefusalsAreReturned) {
    {
        const testing::ScopedFault refused(testing::CoreCall::RegisterThreadScoped,
                                           QXErrc::RuntimeNotRunning, 1);
        const auto created = workers().createEventWorker("initEvents", "onEvent", "frames");
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), QXErrc::RuntimeNotRunning);
    }
    {
        // Here the creator itself succeeds but returns a null engine, which must be reported as
        // NotInitialized.
        const EngineFactorySwap failing(
            [](const std::string&, bool) { return std::unique_ptr<iface::ScriptEngine>(); });
        const auto created = workers().createEventWorker("initEvents", "onEvent", "frames");
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), QXErrc::NotInitialized);
    }
    // Covers both attempts: neither got as far as running the init function.
    EXPECT_EQ(probe().count("init:userdata"), 0U);
}

}  // namespace
}  // namespace tavrin::qx
