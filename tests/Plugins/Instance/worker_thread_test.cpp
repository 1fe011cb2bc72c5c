#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <sol/sol.hpp>

#include "instance_impl.h"
#include "lua_workers_impl.h"
#include "qx/factory.h"
#include "qx/iface/lua_manager.h"
#include "qx/iface/lua_workers.h"
#include "qx/iface/script_engine.h"
#include "qx/performance.h"
#include "qx/system.h"
#include "qx/testing.h"
#include "qx/thread.h"
#include "solution_test_support.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using namespace std::chrono_literals;

const std::string kScript = test::fixture("workers", "steps.lua");

using EngineFactory = api::factory::Factory<iface::ScriptEngine, const std::string&, bool>;

// Remembers the last script engine made while it lives, so a test can enter a worker's state.
class EngineRecorder {
public:
    EngineRecorder() : saved_(*EngineFactory::getImplementation("DEFAULT")) {
        EXPECT_TRUE(EngineFactory::registerImplementation(
            "DEFAULT", [this](const std::string& path, bool failOnLoadError) {
                auto engine = saved_(path, failOnLoadError);
                last_ = engine.get();
                return engine;
            }));
    }
    ~EngineRecorder() { EXPECT_TRUE(EngineFactory::registerImplementation("DEFAULT", saved_)); }
    EngineRecorder(const EngineRecorder&) = delete;
    EngineRecorder& operator=(const EngineRecorder&) = delete;

    iface::ScriptEngine* last() const { return last_; }

private:
    EngineFactory::Creator saved_;
    std::atomic<iface::ScriptEngine*> last_{nullptr};
};

// Runs a test's function on whichever thread calls the scripts' global `hook()`.
class ScriptHook {
public:
    static ScriptHook& get() {
        static ScriptHook hook;
        static std::once_flag once;
        std::call_once(once, [] {
            (void)iface::LuaManager::registerInitHandler("test-hook", [](sol::state_view& lua) {
                lua.set_function("hook", [] { ScriptHook::get().run(); });
                return true;
            });
        });
        return hook;
    }

    void set(std::function<void()> action) {
        std::lock_guard lock(mutex_);
        action_ = std::move(action);
    }

private:
    void run() {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            action = std::exchange(action_, nullptr);
        }
        if (action) {
            action();
        }
    }

    std::mutex mutex_;
    std::function<void()> action_;
};

// Each test gets an initialised instance running the worker script. Its start makes no worker,
// so the main script thread asks for the instance to be stopped; the stop hook swallows that
// request, and the instance keeps running for the workers that the test makes itself.
class WorkerThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::registerPluginOnce();
        ScriptHook::get();
        probe().clear();
        log().clear();
        testing::setStopInstanceHook([](const Uuid&) { return expected<void>(); });
    }

    void TearDown() override {
        if (instance_) {
            instance_->stop();
        }
        testing::setStopInstanceHook(nullptr);
        EXPECT_TRUE(test::waitUntil([] { return api::thread::detachedThreadCount == 0; }));
    }

    // Names differ per test: the steps-per-second counts are kept per name, process-wide.
    void startInstance(const std::string& script = kScript) {
        static std::atomic<int> made{0};
        instance_ = test::makeInstance("worker-cam-" + std::to_string(++made));
        ASSERT_TRUE(instance_->initialize());
        if (!script.empty()) {
            ASSERT_TRUE(workers().loadLuaScript(script));
        }
        ASSERT_TRUE(instance_->start());
    }

    iface::LuaWorkers& workers() { return *instance_->lua(); }

    static test::LuaProbe& probe() { return test::luaProbe(); }
    static test::LogCapture& log() { return test::logCapture(); }

    bool runsAtLeast(std::size_t calls) {
        return test::waitUntil([&] { return probe().count("run") >= calls; });
    }

    std::shared_ptr<InstanceImpl> instance_;
};

enum class Outcome { Success, Failure, Neither };

struct StepCase {
    const char* runFn;
    Outcome outcome;
};

std::ostream& operator<<(std::ostream& out, const StepCase& step) {
    return out << step.runFn;
}

class StepResultTest : public WorkerThreadTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepResultTest, FirstResultDecidesTheStep) {
    startInstance();
    ASSERT_TRUE(workers().createWorker("init", GetParam().runFn));
    EXPECT_EQ(probe().count("init:userdata"), 1U);

    switch (GetParam().outcome) {
        case Outcome::Success:
            ASSERT_TRUE(runsAtLeast(3));
            EXPECT_GE(instance_->getFPS(), 1.0F);
            EXPECT_EQ(instance_->getState(), InstanceState::Running);
            break;
        case Outcome::Neither:
            ASSERT_TRUE(runsAtLeast(3));
            EXPECT_EQ(instance_->getFPS(), 0.0F);
            EXPECT_EQ(instance_->getState(), InstanceState::Running);
            break;
        case Outcome::Failure:
            ASSERT_TRUE(test::waitUntil(
                [] { return log().contains(plog::verbose, "Worker thread exiting"); }));
            EXPECT_EQ(probe().count("run"), 1U);
            EXPECT_EQ(instance_->getState(), InstanceState::Failed);
            EXPECT_TRUE(instance_->isRunning());
            EXPECT_EQ(instance_->getFPS(), 0.0F);
            EXPECT_TRUE(log().contains(plog::debug, "instanceStepResult == INSTANCE_STEP_FAIL"));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Results, StepResultTest,
    ::testing::Values(
        StepCase{"runNothing", Outcome::Success}, StepCase{"runTrue", Outcome::Success},
        StepCase{"runNil", Outcome::Success}, StepCase{"runTable", Outcome::Success},
        StepCase{"runOnePointFour", Outcome::Success}, StepCase{"runLowBitsOne", Outcome::Success},
        StepCase{"runFalse", Outcome::Failure}, StepCase{"runZero", Outcome::Failure},
        StepCase{"runPointFour", Outcome::Failure}, StepCase{"runString", Outcome::Failure},
        StepCase{"runOnePointFive", Outcome::Neither}, StepCase{"runTwo", Outcome::Neither},
        StepCase{"runMinusOne", Outcome::Neither}, StepCase{"runNaN", Outcome::Neither},
        StepCase{"runInfinity", Outcome::Neither}, StepCase{"runHugeFloat", Outcome::Neither},
        StepCase{"runTrueThenFalse", Outcome::Success},
        StepCase{"runZeroThenTrue", Outcome::Failure}));

TEST_F(WorkerThreadTest, StringResultIsLoggedAsTheReason) {
    startInstance();
    ASSERT_TRUE(workers().createWorker("init", "runString"));
    EXPECT_TRUE(
        test::waitUntil([] { return log().contains(plog::error, "onRun returned: camera lost"); }));
}

TEST_F(WorkerThreadTest, RaisingRunPausesTheInstanceUntilResumed) {
    startInstance();
    ASSERT_TRUE(workers().createWorker("init", "runRaises"));
    ASSERT_TRUE(test::waitUntil([&] { return instance_->getState() == InstanceState::Paused; }));
    EXPECT_TRUE(instance_->isPaused());
    EXPECT_TRUE(log().contains(plog::fatal, "run broke"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(probe().count("run"), 1U);

    instance_->setPause(false);
    EXPECT_TRUE(runsAtLeast(2));
    EXPECT_TRUE(test::waitUntil([&] { return instance_->isPaused(); }));
}

// The fatal record holds the error value's text: a string as it is, a number in Lua's text
// form, anything else as empty text.
TEST_F(WorkerThreadTest, RaisedValueIsLoggedAsLuaGivesIt) {
    const struct {
        const char* runFn;
        const char* record;
    } cases[] = {
        {"runRaisesNumber", "42"},
        {"runRaisesTable", ""},
        {"notAFunction", "attempt to call a number value"},
    };
    for (const auto& raising : cases) {
        SCOPED_TRACE(raising.runFn);
        log().clear();
        startInstance();
        ASSERT_TRUE(workers().createWorker("init", raising.runFn));
        ASSERT_TRUE(test::waitUntil([&] { return instance_->isPaused(); }));
        const auto entries = log().entries();
        EXPECT_TRUE(std::ranges::any_of(entries, [&](const test::LogCapture::Entry& entry) {
            return entry.severity == plog::fatal && entry.message == raising.record;
        }));
        instance_->stop();
    }
}

struct FailingWorker {
    const char* initFn;
    const char* runFn;
    plog::Severity severity;
    const char* record;
    const char* detail;
    std::size_t initCalls;
};

TEST_F(WorkerThreadTest, WorkerThatCannotStartFailsAndPausesTheInstance) {
    const FailingWorker cases[] = {
        {"noSuchInit", "runTrue", plog::warning,
         "[worker] Missing or invalid onInit function for worker specified (noSuchInit)", "", 0},
        {"initFalse", "noSuchRun", plog::error,
         "[worker] Missing or invalid onRun function for worker specified (noSuchRun)", "", 1},
        {"initRaises", "runTrue", plog::error, "[worker] OnInit function failed: ", "init broke",
         0},
        {"notAFunction", "runTrue", plog::error,
         "[worker] OnInit function failed: ", "attempt to call a number value", 0},
    };
    startInstance();
    const std::string failure =
        "Worker failed to run with: " + make_error_code(QXErrc::OperationFailed).message();
    for (const auto& worker : cases) {
        SCOPED_TRACE(worker.initFn);
        instance_->setPause(false);
        probe().clear();
        log().clear();
        const auto created = workers().createWorker(worker.initFn, worker.runFn);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), QXErrc::OperationFailed);
        EXPECT_TRUE(log().contains(worker.severity, worker.record));
        EXPECT_TRUE(log().contains(worker.severity, worker.detail));
        EXPECT_TRUE(log().contains(plog::error, failure));
        EXPECT_EQ(probe().count("init"), worker.initCalls);
        EXPECT_EQ(probe().count("run"), 0U);
        EXPECT_TRUE(instance_->isPaused());
        EXPECT_TRUE(instance_->isRunning());
    }
}

TEST_F(WorkerThreadTest, WorkerWithoutItsScriptFileFailsWithNotFound) {
    // The main state resolves a relative path against the home folder; a worker opens it as
    // given, here relative to the working folder, where the file is absent.
    const test::TempDir home;
    home.write("elsewhere/steps.lua", "function onStartInstance() end\n");
    const std::string savedHome = api::system::getQxHomeDir();
    api::system::setQxHomeDir(home.path().string());
    startInstance("elsewhere/steps.lua");
    api::system::setQxHomeDir(savedHome);

    const auto created = workers().createWorker("init", "runTrue");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), QXErrc::NotFound);
    EXPECT_TRUE(log().contains(plog::error, "Lua script elsewhere/steps.lua does not exist"));
    EXPECT_TRUE(log().contains(plog::verbose, "Worker thread exiting"));
    EXPECT_TRUE(instance_->isPaused());
}

TEST_F(WorkerThreadTest, WorkerOfWorkersWithoutScriptFailsWithNotFound) {
    startInstance("");
    const auto created = workers().createWorker("init", "runTrue");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), QXErrc::NotFound);
    EXPECT_TRUE(log().contains(plog::error, "Lua script  does not exist"));
}

TEST_F(WorkerThreadTest, WorkerOfAGoneInstanceFailsWithoutTouchingIt) {
    std::weak_ptr<iface::Instance> gone = test::makeInstance("gone");
    LuaWorkersImpl orphan(gone);
    ASSERT_TRUE(orphan.loadLuaScript(kScript));
    const auto created = orphan.createWorker("init", "runTrue");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), QXErrc::OperationFailed);
    EXPECT_EQ(probe().count("init:userdata"), 0U);
    EXPECT_FALSE(log().contains(plog::debug, "[worker] Thread created"));
}

TEST_F(WorkerThreadTest, InitResultOnlyLogsWhenItIsNoBoolean) {
    struct InitCase {
        const char* initFn;
        bool logged;
    };
    const InitCase cases[] = {{"initFalse", false}, {"initNothing", true}};
    startInstance();
    for (const auto& init : cases) {
        SCOPED_TRACE(init.initFn);
        log().clear();
        const auto created = workers().createWorker(init.initFn, "runTrue");
        ASSERT_TRUE(created);
        EXPECT_EQ(log().contains(plog::error, "OnInit should return a boolean!"), init.logged);
        ASSERT_TRUE(workers().deleteWorker(*created));
    }
}

TEST_F(WorkerThreadTest, RefusedRegistrationEndsTheWorkerWithoutTouchingTheInstance) {
    startInstance();
    {
        const testing::ScopedFault refused(testing::CoreCall::RegisterThread,
                                           QXErrc::RuntimeNotRunning, 1, ThreadType::Worker);
        const auto created = workers().createWorker("init", "runTrue");
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), QXErrc::RuntimeNotRunning);
    }
    EXPECT_FALSE(instance_->isPaused());
    EXPECT_TRUE(instance_->stop());
    EXPECT_EQ(probe().count("init:userdata"), 0U);
    EXPECT_FALSE(log().contains(plog::debug, "[worker] Thread created"));
}

TEST_F(WorkerThreadTest, ScriptThatMakesAFailingWorkerGetsTheError) {
    startInstance(test::fixture("workers", "script_creates_worker.lua"));
    EXPECT_EQ(probe().count("false:Function call returned: " +
                            make_error_code(QXErrc::OperationFailed).message()),
              1U);
    EXPECT_TRUE(instance_->isPaused());
}

TEST_F(WorkerThreadTest, PausedWorkerMakesOneStepPerRequest) {
    startInstance();
    instance_->setPause(true);
    ASSERT_TRUE(workers().createWorker("init", "runTrue"));
    // Its first pass finds the pause: it waits instead of failing on "no step yet".
    ASSERT_TRUE(test::waitUntil([&] { return instance_->getState() == InstanceState::Paused; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(probe().count("run"), 0U);
    EXPECT_EQ(instance_->getState(), InstanceState::Paused);

    for (std::size_t step = 1; step <= 20; ++step) {
        workers().runStep();
        ASSERT_TRUE(test::waitUntil([&] { return !workers().isRunningStep(); }));
        EXPECT_EQ(probe().count("run"), step);
        if (step == 1) {
            EXPECT_EQ(instance_->getFPS(), 1.0F);
        }
        // The average needs 20 step intervals.
        EXPECT_EQ(workers().getOnRunLatency() > 0.0F, step == 20) << step;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(instance_->getState(), InstanceState::Paused);

    instance_->setPause(false);
    EXPECT_TRUE(runsAtLeast(30));
    EXPECT_TRUE(test::waitUntil([&] { return instance_->getState() == InstanceState::Running; }));
}

// Its step figures are recorded slowly, so that a step seen done before them would show.
class SlowFiguresInstance : public InstanceImpl {
public:
    SlowFiguresInstance() : InstanceImpl(Uuid::randomUuid(), "slow-figures-cam", nullptr) {}

    void setFPSLabel(float fps) override {
        std::this_thread::sleep_for(50ms);
        InstanceImpl::setFPSLabel(fps);
    }
};

TEST_F(WorkerThreadTest, RequestedStepIsDoneOnlyWithItsFigures) {
    instance_ = std::make_shared<SlowFiguresInstance>();
    ASSERT_TRUE(instance_->initialize());
    ASSERT_TRUE(workers().loadLuaScript(kScript));
    ASSERT_TRUE(instance_->start());
    instance_->setPause(true);
    ASSERT_TRUE(workers().createWorker("init", "runTrue"));
    ASSERT_TRUE(test::waitUntil([&] { return instance_->getState() == InstanceState::Paused; }));

    workers().runStep();
    ASSERT_TRUE(test::waitUntil([&] { return !workers().isRunningStep(); }));
    EXPECT_EQ(instance_->getFPS(), 1.0F);
}

TEST_F(WorkerThreadTest, StepsPerSecondAndStepCounterFollowTheSteps) {
    startInstance();
    const std::vector<std::string> stepCounter{"InstanceImpl:Step"};
    ASSERT_TRUE(workers().createWorker("init", "runPaced"));
    ASSERT_TRUE(runsAtLeast(5));
    EXPECT_TRUE(instance_->performance()->getPerformanceCounterStats(stepCounter).empty());

    instance_->setPerformanceCounterState(true);
    EXPECT_TRUE(test::waitUntil([&] {
        return !instance_->performance()->getPerformanceCounterStats(stepCounter).empty();
    }));
    // The first step reported at once; the next report comes a second later with its steps.
    EXPECT_TRUE(test::waitUntil([&] { return instance_->getFPS() > 10.0F; }, 3s));
    const float latency = workers().getOnRunLatency();
    EXPECT_GT(latency, 0.0F);
    EXPECT_LT(latency, 100.0F);
}

std::size_t stepCounterSamples(InstanceImpl& instance) {
    const auto stats = instance.performance()->getPerformanceCounterStats({"InstanceImpl:Step"});
    return stats.empty() ? 0 : stats.front().second.size();
}

// One step of a paused instance, awaited until the step counter has its value: that is written
// after the step was counted, so the next step finds the count.
bool stepOnce(InstanceImpl& instance) {
    const std::size_t before = stepCounterSamples(instance);
    instance.lua()->runStep();
    return test::waitUntil([&] { return stepCounterSamples(instance) > before; });
}

// A paused instance of the worker script with one worker, that steps only when asked to.
std::shared_ptr<InstanceImpl> pausedInstanceWithWorker(const std::string& name) {
    auto instance = test::makeInstance(name);
    EXPECT_TRUE(instance->initialize());
    EXPECT_TRUE(instance->lua()->loadLuaScript(kScript));
    EXPECT_TRUE(instance->start());
    instance->setPause(true);
    instance->setPerformanceCounterState(true);
    EXPECT_TRUE(instance->lua()->createWorker("init", "runTrue"));
    return instance;
}

// Steps are counted under the solution's name followed by the instance's: instances whose names
// give one key share a count, and once a worker's names change it counts under the new key.
TEST_F(WorkerThreadTest, StepsAreCountedPerKeyOfSolutionAndInstanceName) {
    enum class Change { Rename, DropSolution };
    int made = 0;
    for (const Change change : {Change::Rename, Change::DropSolution}) {
        SCOPED_TRACE(change == Change::Rename ? "rename" : "drop the solution");
        const std::string suffix = std::to_string(++made);
        const test::SolutionFolder folder("", "function onCreateInstance() end",
                                          R"({"SolutionName": "key-sol"})");
        auto solution = test::makeSolution(folder.path());
        // "key-sol" + "cam-n" is the key of "key-solcam-n" alone.
        const auto alone = pausedInstanceWithWorker("key-solcam-" + suffix);
        const auto linked = pausedInstanceWithWorker("cam-" + suffix);
        ASSERT_TRUE(linked->setSolution(solution));

        ASSERT_TRUE(stepOnce(*alone));
        EXPECT_EQ(alone->getFPS(), 1.0F);
        ASSERT_TRUE(stepOnce(*alone));
        // Its first step reports at once: both steps since the other worker's report.
        ASSERT_TRUE(stepOnce(*linked));
        EXPECT_EQ(linked->getFPS(), 2.0F);

        if (change == Change::Rename) {
            linked->setName("moved-" + suffix);
        } else {
            solution.reset();
        }
        ASSERT_TRUE(stepOnce(*alone));
        // A second later the worker reports again, now only the steps under its new key.
        std::this_thread::sleep_for(1100ms);
        ASSERT_TRUE(stepOnce(*linked));
        EXPECT_EQ(linked->getFPS(), 1.0F);
        alone->stop();
        linked->stop();
    }
}

// A worker that ends leaves its steps not yet reported to the key's next report.
TEST_F(WorkerThreadTest, StepsOfAnEndedWorkerStayWithTheKey) {
    const auto first = pausedInstanceWithWorker("shared-key-cam");
    const auto second = pausedInstanceWithWorker("shared-key-cam");
    ASSERT_TRUE(stepOnce(*first));
    ASSERT_TRUE(stepOnce(*first));
    ASSERT_TRUE(stepOnce(*first));
    first->stop();
    ASSERT_TRUE(stepOnce(*second));
    EXPECT_EQ(second->getFPS(), 3.0F);
    second->stop();
}

TEST_F(WorkerThreadTest, DeleteWorkerEndsItAfterItsPass) {
    startInstance();
    // Asked before any worker exists: an ended worker's id may be given to a later thread.
    std::promise<void> release;
    std::thread other([done = release.get_future()]() mutable { done.wait(); });
    const auto deleted = workers().deleteWorker(other.get_id());
    release.set_value();
    other.join();
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), QXErrc::NotFound);

    const auto created = workers().createWorker("init", "runTrue");
    ASSERT_TRUE(created);
    ASSERT_TRUE(runsAtLeast(1));
    EXPECT_TRUE(workers().deleteWorker(*created));
    EXPECT_TRUE(log().contains(plog::debug, "Worker asked to terminate"));
    EXPECT_TRUE(log().contains(plog::verbose, "Worker thread exiting"));
    const auto runs = probe().count("run");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe().count("run"), runs);
    EXPECT_TRUE(instance_->isRunning());
}

TEST_F(WorkerThreadTest, StopDuringARunStepLetsTheStepEnd) {
    startInstance();
    ASSERT_TRUE(workers().createWorker("init", "runSlow"));
    ASSERT_TRUE(test::waitUntil([] { return probe().count("enter") == 1; }));
    EXPECT_TRUE(instance_->stop());
    // The stop returned only once the worker had ended.
    EXPECT_EQ(probe().count("leave"), 1U);
    EXPECT_EQ(probe().count("enter"), 1U);
    EXPECT_TRUE(log().contains(plog::debug, "InstanceImpl is not running"));
    EXPECT_TRUE(log().contains(plog::verbose, "Worker thread exiting"));
}

// A thread inside a worker's state (a bus delivery into a function the worker's script bound)
// may stop the instance: the worker steps only under its state lock, and it ends without
// waiting for the state to be free.
TEST_F(WorkerThreadTest, StopFromInsideTheWorkersStateDoesNotWaitForTheWorker) {
    startInstance();
    iface::ScriptEngine* engine = nullptr;
    {
        const EngineRecorder recorder;
        ASSERT_TRUE(workers().createWorker("init", "runTrue"));
        engine = recorder.last();
    }
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(runsAtLeast(1));
    // Entered the way a delivery into a bound function enters it: through the state's guard,
    // which outlives the engine.
    std::shared_ptr<iface::ScriptEngine::StateGuard> guard;
    {
        const auto handle = engine->acquireState();
        guard = iface::ScriptEngine::guardOf(handle->lua_state());
    }
    ASSERT_NE(guard, nullptr);
    std::unique_lock inside = guard->enter();
    const auto runs = probe().count("run");
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(probe().count("run"), runs);

    auto stopping = std::async(std::launch::async, [this] { return instance_->stop(); });
    const bool stoppedWhileInside = stopping.wait_for(10s) == std::future_status::ready;
    inside.unlock();
    EXPECT_TRUE(stoppedWhileInside);
    EXPECT_TRUE(stopping.get());
    EXPECT_EQ(probe().count("run"), runs);
    EXPECT_TRUE(log().contains(plog::verbose, "Worker thread exiting"));
}

TEST_F(WorkerThreadTest, WorkerThreadDoesNotWaitForItself) {
    startInstance();
    std::atomic<bool> ran{false};
    std::atomic<bool> ownThread{false};
    std::atomic<bool> stopped{true};
    std::atomic<int> deleteError{0};
    auto* lua = &workers();
    const auto* instance = static_cast<const iface::Instance*>(instance_.get());
    ScriptHook::get().set([&, lua, instance] {
        ownThread = LuaWorkersImpl::isScriptThreadOf(instance);
        stopped = lua->stop();
        const auto deleted = lua->deleteWorker(std::this_thread::get_id());
        deleteError = deleted ? 0 : deleted.error().value();
        ran = true;
    });
    ASSERT_TRUE(workers().createWorker("init", "runCallsHook"));
    ASSERT_TRUE(test::waitUntil([&] { return ran.load(); }));
    EXPECT_TRUE(ownThread);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(deleteError, static_cast<int>(QXErrc::OperationFailed));
    EXPECT_TRUE(log().contains(plog::error, "own script threads"));
    EXPECT_TRUE(runsAtLeast(2));
    EXPECT_FALSE(LuaWorkersImpl::isScriptThreadOf(instance));
}

}  // namespace
}  // namespace tavrin::qx
