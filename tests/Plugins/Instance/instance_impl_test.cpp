/*
 * Drives an InstanceImpl through its C++ interface and checks state, flags, return values and log
 * records across start, pause, stop, reset, script loading and destruction. The fixture gives each
 * test a new instance named cam-1 and an emptied log capture. Script tests follow the order
 * initialize, loadLuaScript, start, stop; loading without the first step is refused with
 * NotAvailable. The runtime's run flag and home folder are shared by the whole process, so scope
 * guards put them back. OwnThreadCalls lets a script call into the instance from the very thread
 * that runs the script.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sol/sol.hpp>

#include "instance_impl.h"
#include "qx/events.h"
#include "qx/factory.h"
#include "qx/iface/lua_manager.h"
#include "qx/system.h"
#include "qx/testing.h"
#include "qx/thread.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Counts stop calls, so a test can tell how often an instance stopped the modules registered with
// it.
class CountingModule : public iface::Module {
public:
    void stop() override { ++stops; }
    std::atomic<int> stops{0};
};

// Cuts the time down to whole seconds. A start from 99.9 s to 100.1 s gives 99 before and 100
// after, and a start time of either value passes the check.
std::int64_t nowSeconds() {
    return std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Puts the runtime's run flag back when the test ends.
class RuntimeNotRunning {
public:
    RuntimeNotRunning() { api::setRunning(false); }
    // Sets true rather than a saved value, so the guard presumes that the runtime was running when
    // it was made.
    ~RuntimeNotRunning() { api::setRunning(true); }
    // A copy would run the destructor a second time and could set the flag while the first guard
    // is still in scope.
    RuntimeNotRunning(const RuntimeNotRunning&) = delete;
    RuntimeNotRunning& operator=(const RuntimeNotRunning&) = delete;
};

// Puts the runtime's home folder back when the test ends.
class ScopedHomeDir {
public:
    // The folder is read here, so the guard has to be made before the test's first setQxHomeDir().
    ScopedHomeDir() : previous_(api::system::getQxHomeDir()) {}
    ~ScopedHomeDir() { api::system::setQxHomeDir(previous_); }
    ScopedHomeDir(const ScopedHomeDir&) = delete;
    ScopedHomeDir& operator=(const ScopedHomeDir&) = delete;

private:
    std::string previous_;
};

// What `callInstanceFromScript()` saw when a script called it: it stops and starts the target
// instance directly, as native code on a script thread would.
class OwnThreadCalls {
public:
    // Points the one shared object at a new target and forgets what earlier calls recorded. The
    // test calls it before initialize(), so that the init handler is already registered when the
    // instance's Lua workers are made.
    static OwnThreadCalls& use(const std::shared_ptr<InstanceImpl>& target) {
        // The registered handler lives on after the test, so the object it uses must have static
        // storage. That is also why the lambdas can name it without a capture.
        static OwnThreadCalls calls;
        static std::once_flag once;
        // Later calls of use() must not register the handler again under the same name.
        std::call_once(once, [] {
            iface::LuaManager::registerInitHandler("test-own-thread", [](sol::state_view& lua) {
                lua.set_function("callInstanceFromScript", [] { calls.callTarget(); });
                return true;
            });
        });
        std::lock_guard lock(calls.mutex_);
        calls.target_ = target;
        calls.results_.clear();
        return calls;
    }

    std::vector<std::string> results() const {
        // The copy is made under the lock, so the caller can compare it while a script thread is
        // still adding results.
        std::lock_guard lock(mutex_);
        return results_;
    }

private:
    // Runs on the script thread. It records two entries for a live target, first for stop and then
    // for start, and none when the target is gone.
    void callTarget() {
        std::shared_ptr<InstanceImpl> target;
        {
            // The lock covers only the copying of the pointer. Stop and start run without it, so
            // they cannot hold up a thread that asks for results(), and the local pointer keeps
            // the instance alive through both calls.
            std::lock_guard lock(mutex_);
            target = target_.lock();
        }
        if (!target) {
            return;
        }
        const bool stopped = target->stop();
        const auto started = target->start();
        std::lock_guard lock(mutex_);
        results_.push_back(stopped ? "stopped" : "stop refused");
        // A refused start is recorded with its error number, for instance "start 6".
        results_.push_back(started ? "started"
                                   : "start " + std::to_string(started.error().value()));
    }

    mutable std::mutex mutex_;
    // Weak, because this object lasts as long as the process and would otherwise keep a test's
    // instance from being destroyed.
    std::weak_ptr<InstanceImpl> target_;
    std::vector<std::string> results_;
};

// The instance is made while the fixture is constructed, thus before SetUp(). Clearing the log
// there drops any records the construction left, and the tests can count from zero.
class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::registerPluginOnce();
        log().clear();
    }

    static test::LogCapture& log() { return test::logCapture(); }

    std::shared_ptr<InstanceImpl> instance_ = test::makeInstance("cam-1");
    // Needs instance_ to be declared above it, since members are initialised in that order. It is
    // kept as text because one test destroys the instance and still looks for its ID in the log.
    std::string idText_ = instance_->getInstanceId().toString();
};

TEST_F(InstanceTest, FreshInstanceIsStoppedAndEmpty) {
    EXPECT_EQ(instance_->getState(), InstanceState::Stopped);
    EXPECT_FALSE(instance_->isRunning());
    EXPECT_FALSE(instance_->isPaused());
    EXPECT_FALSE(instance_->isConfigured());
    // -1 means that no start has succeeded yet; a refused start leaves it so.
    EXPECT_EQ(instance_->getStartTime(), -1);
    EXPECT_EQ(instance_->getSourceType(), SourceType::Unknown);
    EXPECT_EQ(instance_->getName(), "cam-1");
    EXPECT_EQ(instance_->lua(), nullptr);
    EXPECT_TRUE(instance_->getLogsList().empty());
    EXPECT_EQ(instance_->getUIState(), nullptr);
    EXPECT_EQ(instance_->getSolution(), nullptr);

    // Before anything has been put out there is still an object to dereference, holding an
    // undefined value, and asking twice gives the same one.
    const pKValue output = instance_->getLastOutput();
    ASSERT_NE(output, nullptr);
    EXPECT_TRUE(output->isUndefined());
    EXPECT_EQ(instance_->getLastOutput(), output);
}

TEST_F(InstanceTest, SharesTheConfigurationTreeItIsGiven) {
    auto tree = api::factory::Factory<iface::KVDict>::create("DEFAULT").value();
    auto withTree = test::makeInstance("shared", tree);
    {
        auto root = withTree->config();
        auto lock = root->getWriteLock();
        // The write lock has to end with this block, because a read lock on the same tree is taken
        // below. Being declared after root, the lock is also released before root goes.
        ASSERT_TRUE(root->set("key", KValue(std::string("value"))));
    }
    auto root = tree->getRoot();
    auto lock = root->getReadLock();
    auto found = root->find("key");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->getValueOr<std::string>(""), "value");

    // The fixture's instance was made without a tree and so has one of its own, where the key must
    // not appear.
    auto own = instance_->config();
    auto ownLock = own->getReadLock();
    EXPECT_FALSE(own->find("key"));
}

TEST_F(InstanceTest, TreeFactoryFailureThrowsFromTheConstructor) {
    // The replacement yields a null tree. The constructor must turn that into the exception
    // value() throws on an empty expected, instead of going on without a configuration.
    const testing::ScopedImplementation<api::factory::Factory<iface::KVDict>> failingTrees(
        "DEFAULT", [] { return std::unique_ptr<iface::KVDict>(); });
    EXPECT_THROW(test::makeInstance("no-tree"), tl::bad_expected_access<std::error_code>);
}

TEST_F(InstanceTest, StartWithoutScriptRunsAndASecondStartFails) {
    const auto before = nowSeconds();
    ASSERT_TRUE(instance_->start());
    const auto after = nowSeconds();

    EXPECT_EQ(instance_->getState(), InstanceState::Running);
    EXPECT_TRUE(instance_->isRunning());
    const auto started = instance_->getStartTime();
    EXPECT_GE(started, before);
    EXPECT_LE(started, after);
    EXPECT_TRUE(log().contains(plog::debug, "Starting instance cam-1 with ID " + idText_));
    EXPECT_TRUE(log().contains(plog::info, "Started instance cam-1 with ID " + idText_));

    // A refused start leaves the first start time alone and writes an error record, but no second
    // "Started" record.
    const auto second = instance_->start();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), QXErrc::AlreadyRunning);
    EXPECT_TRUE(log().contains(plog::error, "InstanceImpl cam-1 is already running"));
    EXPECT_EQ(instance_->getStartTime(), started);
    EXPECT_EQ(log().count(plog::info, "Started instance "), 1U);
}

TEST_F(InstanceTest, StartIsRefusedWhileTheRuntimeDoesNotRun) {
    const RuntimeNotRunning notRunning;
    const auto started = instance_->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), QXErrc::RuntimeNotRunning);
    EXPECT_EQ(instance_->getState(), InstanceState::Stopped);
    EXPECT_FALSE(instance_->isRunning());
    EXPECT_EQ(instance_->getStartTime(), -1);
    // This refusal is silent, unlike a second start, which logs an error.
    EXPECT_TRUE(log().entries().empty());
}

TEST_F(InstanceTest, PauseChangesTheFlagOnlyWhenTheValueDiffers) {
    struct Step {
        bool pause;
        bool changed;
        const char* record;
    };
    // Trace: false on an unpaused instance changes nothing, true changes the flag, true again does
    // not, and false changes it back. The steps depend on this order, as each begins with the flag
    // the one before left.
    const Step steps[] = {
        {false, false, nullptr},
        {true, true, "Paused instance cam-1"},
        {true, false, nullptr},
        {false, true, "Resuming instance cam-1"},
    };
    ASSERT_TRUE(instance_->start());
    for (const auto& step : steps) {
        // Without this, the record of the second step would still be there when the third expects
        // no entries.
        log().clear();
        EXPECT_EQ(instance_->setPause(step.pause), step.changed) << step.pause;
        EXPECT_EQ(instance_->isPaused(), step.pause);
        // Pausing is a flag beside the state, so a paused instance still reads Running.
        EXPECT_EQ(instance_->getState(), InstanceState::Running);
        if (step.record != nullptr) {
            EXPECT_TRUE(log().contains(plog::debug, step.record));
        } else {
            EXPECT_TRUE(log().entries().empty());
        }
    }
}

TEST_F(InstanceTest, StopTwiceStopsOnceAndAlwaysStopsModules) {
    auto module = std::make_shared<CountingModule>();
    ASSERT_TRUE(instance_->modules()->addObject("counter", module));
    ASSERT_TRUE(instance_->start());
    instance_->setPause(true);

    EXPECT_TRUE(instance_->stop());
    EXPECT_EQ(instance_->getState(), InstanceState::Stopped);
    EXPECT_FALSE(instance_->isRunning());
    EXPECT_FALSE(instance_->isPaused());
    EXPECT_TRUE(log().contains(plog::info, "Stopped instance cam-1 with ID " + idText_));

    // The return value tells whether there was something to stop. Modules are stopped even when it
    // is false, which is why the count below is 2 and not 1.
    EXPECT_FALSE(instance_->stop());
    EXPECT_TRUE(log().contains(plog::debug, "InstanceImpl " + idText_ + " is already stopped"));
    EXPECT_EQ(log().count(plog::info, "Stopped instance "), 1U);
    EXPECT_EQ(module->stops, 2);
}

TEST_F(InstanceTest, StopOfANeverStartedInstanceClearsFlags) {
    auto module = std::make_shared<CountingModule>();
    ASSERT_TRUE(instance_->modules()->addObject("counter", module));
    // The flag can be set without a start, so stop() has to clear it although it finds nothing
    // running and returns false.
    instance_->setPause(true);

    EXPECT_FALSE(instance_->stop());
    EXPECT_FALSE(instance_->isPaused());
    EXPECT_EQ(module->stops, 1);
}

TEST_F(InstanceTest, DestroyingARunningInstanceStopsItFirst) {
    auto module = std::make_shared<CountingModule>();
    ASSERT_TRUE(instance_->modules()->addObject("counter", module));
    ASSERT_TRUE(instance_->start());
    // Drops the records of the start, so that the destruction can be held to exactly two entries
    // in a fixed order.
    log().clear();

    // The local pointer keeps the module alive beyond the instance, so its count can still be read
    // afterwards.
    instance_.reset();

    const auto entries = log().entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].severity, plog::debug);
    EXPECT_EQ(entries[0].message, "[*] Destroying instance " + idText_);
    EXPECT_EQ(entries[1].severity, plog::info);
    EXPECT_EQ(entries[1].message, "Stopped instance cam-1 with ID " + idText_);
    // Once by the stop, once more while the instance is destroyed.
    EXPECT_EQ(module->stops, 2);
}

TEST_F(InstanceTest, ResetEmptiesSinksModulesAndEventBindings) {
    ASSERT_TRUE(instance_->start());
    instance_->inputSink()->write("a", "b", std::make_shared<KValue>(1), "c");
    instance_->outputSink()->write("a", "b", std::make_shared<KValue>(2), "c");
    ASSERT_TRUE(instance_->modules()->addObject("counter", std::make_shared<CountingModule>()));
    // The callback shares ownership of the counter, so a late delivery could not touch a counter
    // that has gone.
    auto deliveries = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(api::events::bindEvent([deliveries](pKValue, std::string) { ++*deliveries; },
                                       std::string("out"), instance_->getInstanceId(),
                                       std::string("topic")));

    ASSERT_TRUE(instance_->reset());

    EXPECT_EQ(instance_->inputSink()->size(), 0U);
    EXPECT_EQ(instance_->outputSink()->size(), 0U);
    EXPECT_TRUE(instance_->modules()->getObjectKeys().empty());
    ASSERT_TRUE(api::events::postEvent(std::make_shared<KValue>(3), std::string("out"),
                                       instance_->getInstanceId(), std::string("topic")));
    // Posting only queues the event. Without the drain, a count of zero would not show that the
    // binding is gone.
    api::events::drain();
    EXPECT_EQ(*deliveries, 0);
    // Reset empties what the instance holds but does not stop it.
    EXPECT_EQ(instance_->getState(), InstanceState::Running);
    EXPECT_TRUE(instance_->isRunning());
}

TEST_F(InstanceTest, HandsBackWhatItStores) {
    const auto missing = instance_->getContextBuffer("frame");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), QXErrc::NotFound);

    const auto first = api::buffer::createBuffer(2, 2, BufferDataType::UInt8, "first");
    const auto second = api::buffer::createBuffer(4, 4, BufferDataType::UInt8, "second");
    instance_->setContextBuffer("frame", first);
    EXPECT_EQ(instance_->getContextBuffer("frame").value(), first);
    instance_->setContextBuffer("frame", second);
    EXPECT_EQ(instance_->getContextBuffer("frame").value(), second);
    // A null buffer is stored like any other. The lookup then succeeds with a null value, which
    // differs from the NotFound given for an unknown key.
    instance_->setContextBuffer("empty", nullptr);
    EXPECT_EQ(instance_->getContextBuffer("empty").value(), nullptr);

    const auto ui = std::make_shared<UIState>();
    instance_->setUIState(ui);
    EXPECT_EQ(instance_->getUIState(), ui);

    instance_->setState(InstanceState::Failed);
    EXPECT_EQ(instance_->getState(), InstanceState::Failed);
}

// The writer changes each field 500 times while this thread reads it. What is checked is that the
// reads come through whole, not which value they see.
TEST_F(InstanceTest, FieldsWithoutAtomicsAreSafeToShareBetweenThreads) {
    std::atomic<bool> done{false};
    std::thread writer([this, &done] {
        for (int i = 0; i < 500; ++i) {
            instance_->setName("name-" + std::to_string(i));
            instance_->setSolutionPath("/solutions/" + std::to_string(i));
            instance_->setUIState(std::make_shared<UIState>());
            instance_->setContextBuffer("frame", nullptr);
            instance_->clearLog();
        }
        // Set last, so the reader stays busy for the whole run of the writer. If the writer
        // finishes first, the loop body may not run at all.
        done = true;
    });
    while (!done) {
        // A failing ASSERT would leave the test here and destroy a thread that can still be
        // joined, which ends the process. EXPECT lets the join below be reached.
        EXPECT_FALSE(instance_->getName().empty());
        instance_->getSolutionPath();
        instance_->getUIState();
        instance_->getContextBuffer("frame");
        instance_->getLogsList();
    }
    writer.join();
    EXPECT_EQ(instance_->getName(), "name-499");
}

TEST_F(InstanceTest, LoadingAScriptNeedsLuaWorkers) {
    const auto loaded = instance_->loadLuaScript(test::fixture("instance", "on_create.lua"));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), QXErrc::NotAvailable);
    EXPECT_TRUE(log().contains(plog::error, "LuaWorkers not initialized"));
}

TEST_F(InstanceTest, ScriptLoadOutcomes) {
    struct Case {
        const char* script;
        QXErrc result;
        bool keepsLuaWorkers;
    };
    // A script without the creation function is accepted. A missing file and a raising creation
    // function are told apart by their error, and both leave the instance without Lua workers.
    const Case cases[] = {
        {"on_create.lua", QXErrc::Success, true},
        {"no_on_create.lua", QXErrc::Success, true},
        {"missing.lua", QXErrc::LoadFailed, false},
        {"on_create_raises.lua", QXErrc::OperationFailed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // A failed load drops the workers, so each case needs an instance of its own.
        auto instance = test::makeInstance();
        ASSERT_TRUE(instance->initialize());
        const auto loaded = instance->loadLuaScript(test::fixture("instance", c.script));
        EXPECT_EQ(loaded ? QXErrc::Success : QXErrc(loaded.error().value()), c.result);
        EXPECT_EQ(instance->lua() != nullptr, c.keepsLuaWorkers);
    }
}

TEST_F(InstanceTest, AfterAFailedLoadTheInstanceRunsWithoutScriptUntilInitialized) {
    ASSERT_TRUE(instance_->initialize());
    ASSERT_FALSE(instance_->loadLuaScript(test::fixture("instance", "missing.lua")));

    const auto again = instance_->loadLuaScript(test::fixture("instance", "on_create.lua"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), QXErrc::NotAvailable);

    // With the workers gone, start() takes the path without a script and succeeds.
    ASSERT_TRUE(instance_->start());
    EXPECT_EQ(instance_->getState(), InstanceState::Running);
    ASSERT_TRUE(instance_->stop());

    // initialize() may be called again and makes new workers, after which a script can be loaded
    // once more.
    ASSERT_TRUE(instance_->initialize());
    EXPECT_NE(instance_->lua(), nullptr);
    EXPECT_TRUE(instance_->loadLuaScript(test::fixture("instance", "on_create.lua")));
}

// The script's workers keep storing their state while they step; once stop or destruction has
// returned they have all ended and the instance reads Stopped.
TEST_F(InstanceTest, StopAndDestructionEndTheScriptsWorkers) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "stop");
        auto instance = test::makeInstance("worker");
        ASSERT_TRUE(instance->initialize());
        ASSERT_TRUE(instance->loadLuaScript(test::fixture("instance", "one_worker.lua")));
        ASSERT_TRUE(instance->start());
        // With a script, Running is set by the worker and may come after start() has returned,
        // hence the wait.
        ASSERT_TRUE(test::waitUntil(
            [&instance] { return instance->getState() == InstanceState::Running; }));
        // The instance owns the workers, so this bare pointer must not be used once the instance
        // is destroyed. Only the stop branch reads it again.
        iface::LuaWorkers* workers = instance->lua();
        ASSERT_TRUE(workers->isRunning());
        log().clear();
        if (destroy) {
            instance.reset();
            EXPECT_EQ(log().count(plog::info, "Stopped instance worker with ID "), 1U);
        } else {
            EXPECT_TRUE(instance->stop());
            EXPECT_EQ(instance->getState(), InstanceState::Stopped);
            EXPECT_FALSE(workers->isRunning());
        }
    }
}

TEST_F(InstanceTest, FailedScriptStartLeavesTheInstanceStartingUntilStopped) {
    ASSERT_TRUE(instance_->initialize());
    // Loads through the workers directly. The instance's own loadLuaScript() would drop them on
    // failure, and the start below would then succeed without a script.
    ASSERT_FALSE(instance_->lua()->loadLuaScript(test::fixture("instance", "missing.lua")));
    ASSERT_NE(instance_->lua(), nullptr);

    const auto started = instance_->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), QXErrc::LoadFailed);
    EXPECT_EQ(instance_->getState(), InstanceState::Starting);
    EXPECT_TRUE(instance_->isRunning());
    EXPECT_FALSE(log().contains(plog::info, "Started instance "));

    // The failed start still counts as a start, so only stop() clears the way for another.
    const auto again = instance_->start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), QXErrc::AlreadyRunning);

    EXPECT_TRUE(instance_->stop());
    EXPECT_EQ(instance_->getState(), InstanceState::Stopped);
    EXPECT_FALSE(instance_->isRunning());
}

// On its own main script thread the instance refuses to stop or start, since either would
// wait for that very thread.
TEST_F(InstanceTest, StopAndStartAreRefusedOnTheInstancesOwnScriptThread) {
    const auto& calls = OwnThreadCalls::use(instance_);
    ASSERT_TRUE(instance_->initialize());
    ASSERT_TRUE(instance_->loadLuaScript(test::fixture("instance", "own_thread_calls.lua")));

    ASSERT_TRUE(instance_->start());
    // The script made its calls while start() was running, so the results are complete here
    // without a wait. The order is that of callTarget().
    EXPECT_EQ(calls.results(), (std::vector<std::string>{"stop refused", "start 6"}));
    EXPECT_TRUE(log().contains(plog::error, "cannot be stopped from one of its own script"));
    EXPECT_TRUE(log().contains(plog::error, "cannot be started from one of its own script"));
    EXPECT_TRUE(instance_->isRunning());

    EXPECT_TRUE(instance_->stop());
    // Waits for detached threads to end, so that none of them runs on into the next test.
    EXPECT_TRUE(test::waitUntil([] { return api::thread::detachedThreadCount == 0; }));
}

// Relative script paths are taken from the runtime's home folder, absolute ones as they stand.
TEST_F(InstanceTest, ScriptPathsRelativeToHomeOrAbsolute) {
    const ScopedHomeDir restoreHome;
    const test::TempDir elsewhere;
    // Resolved against the working folder, so the tests have to run from the folder that holds the
    // fixtures.
    const std::string fixtures = std::filesystem::absolute("fixtures").string();
    struct Case {
        std::string home;
        std::string script;
        bool loads;
    };
    // The second case fails because the other home folder has no such script. The third loads from
    // that same home, since an absolute path leaves the home folder out.
    const Case cases[] = {
        {fixtures, "instance/on_create.lua", true},
        {elsewhere.path().string(), "instance/on_create.lua", false},
        {elsewhere.path().string(), fixtures + "/instance/on_create.lua", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home + " + " + c.script);
        api::system::setQxHomeDir(c.home);
        auto instance = test::makeInstance();
        ASSERT_TRUE(instance->initialize());
        EXPECT_EQ(instance->loadLuaScript(c.script).has_value(), c.loads);
    }
}

TEST_F(InstanceTest, OperationsThatAreNotOfferedThrowWithTheirName) {
    struct Case {
        // A lambda without captures converts to a plain function pointer, and the const reference
        // shows that these operations need no mutable instance.
        void (*call)(const InstanceImpl&);
        const char* text;
    };
    const Case cases[] = {
        {[](const InstanceImpl& i) { i.getKalman(); }, "getKalman not implemented"},
        {[](const InstanceImpl& i) { i.getVersionControl(); }, "getVersionControl not implemented"},
        {[](const InstanceImpl& i) { i.stepThread(); }, "stepThread not implemented"},
        {[](const InstanceImpl& i) { i.waitForEpoch(3); }, "waitForEpoch not implemented"},
    };
    for (const auto& c : cases) {
        try {
            c.call(*instance_);
            // Reached only when the call returned. An exception of another type is not caught here
            // and fails the test as well.
            ADD_FAILURE() << c.text << " did not throw";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
    }
}

TEST_F(InstanceTest, InitializeNeedsASharedOwner) {
    // An object on the stack has no shared owner, so asking it for a shared pointer to itself
    // throws std::bad_weak_ptr. No workers may be left behind by the failed call.
    InstanceImpl unowned(Uuid::randomUuid(), "unowned", nullptr);
    EXPECT_THROW(unowned.initialize(), std::bad_weak_ptr);
    EXPECT_EQ(unowned.lua(), nullptr);
}

}  // namespace
}  // namespace tavrin::qx
