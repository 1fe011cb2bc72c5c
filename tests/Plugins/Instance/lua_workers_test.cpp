/*
 * Drives the Lua workers of an instance through loading a script, starting and stopping, using
 * small fixture scripts. What happens is observed from outside: scripts leave entries in a probe,
 * log records are captured, and a hook collects the requests to stop the instance. Probe, log and
 * hook are shared across tests, so the fixture resets them around each one. Much of the work
 * happens on the workers' main thread, so results that arrive late are polled for with waitUntil.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "instance_impl.h"
#include "lua_workers_impl.h"
#include "qx/system.h"
#include "qx/testing.h"
#include "qx/thread.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

std::string workersFixture(const std::string& file) {
    return test::fixture("workers", file);
}

// Works on the path text without needing the file to exist, so it also serves for the script that
// is missing on purpose.
std::string absolute(const std::string& path) {
    return std::filesystem::absolute(path).lexically_normal().string();
}

class LuaWorkersTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::registerPluginOnce();
        probe().clear();
        log().clear();
        // Replaces the real stop with a recorder that reports success, so an instance that asks to
        // be stopped keeps running until the test stops it. The request can come from another
        // thread, hence the mutex.
        testing::setStopInstanceHook([this](const Uuid& id) {
            std::lock_guard lock(stopRequestsMutex_);
            stopRequests_.push_back(id);
            return expected<void>();
        });
    }

    // The order matters: the instance is stopped while the hook is still set, because the hook
    // captures this fixture. The final wait keeps detached threads from running on into the next
    // test. The result of stop is ignored, as many tests never start the instance.
    void TearDown() override {
        instance_->stop();
        testing::setStopInstanceHook(nullptr);
        EXPECT_TRUE(test::waitUntil([] { return api::thread::detachedThreadCount == 0; }));
    }

    // Returns a copy made under the lock, so callers can look at it while further requests arrive.
    std::vector<Uuid> stopRequests() {
        std::lock_guard lock(stopRequestsMutex_);
        return stopRequests_;
    }

    // The instance with its Lua workers made and the script loaded, not started.
    void loadInstance(const std::string& script) {
        ASSERT_TRUE(instance_->initialize());
        ASSERT_TRUE(instance_->lua()->loadLuaScript(script));
    }

    static test::LuaProbe& probe() { return test::luaProbe(); }
    static test::LogCapture& log() { return test::logCapture(); }

    // The name comes back in the probe entries, as in "onStartInstance:cam-1".
    std::shared_ptr<InstanceImpl> instance_ = test::makeInstance("cam-1");

private:
    std::mutex stopRequestsMutex_;
    std::vector<Uuid> stopRequests_;
};

// An absolute path comes back untouched, even with "/./" in it. A relative one is joined to the
// home folder and normalised: "a/./b/../index.lua" becomes a/index.lua below it.
TEST_F(LuaWorkersTest, ScriptPathsResolveAgainstTheHomeFolder) {
    struct PathCase {
        std::string given;
        std::string resolved;
    };
    const std::filesystem::path home(api::system::getQxHomeDir());
    const PathCase cases[] = {
        {"/srv/solution/./lua/index.lua", "/srv/solution/./lua/index.lua"},
        {"a/./b/../index.lua", (home / "a/index.lua").lexically_normal().generic_string()},
        {"a//index.lua", (home / "a/index.lua").lexically_normal().generic_string()},
    };
    for (const auto& path : cases) {
        EXPECT_EQ(LuaWorkersImpl::_getFullPath(path.given), path.resolved) << path.given;
    }
}

// A script that cannot be loaded and one whose onCreateInstance raises give different errors and
// severities. Either way the workers remember the error, and a later start returns the same one
// without running anything.
TEST_F(LuaWorkersTest, FailedLoadIsReportedAndLaterStartsRefused) {
    struct LoadCase {
        std::string script;
        QXErrc error;
        plog::Severity severity;
        std::string record;
    };
    const LoadCase cases[] = {
        {workersFixture("syntax_error.lua"), QXErrc::LoadFailed, plog::error,
         "Failed to load lua script: " + absolute(workersFixture("syntax_error.lua"))},
        {workersFixture("missing.lua"), QXErrc::LoadFailed, plog::error,
         "Failed to load lua script: " + absolute(workersFixture("missing.lua"))},
        {workersFixture("create_raises.lua"), QXErrc::OperationFailed, plog::fatal, "create broke"},
    };
    for (const auto& load : cases) {
        SCOPED_TRACE(load.script);
        // Keeps a record from the previous case from satisfying this one.
        log().clear();
        LuaWorkersImpl workers(instance_);
        const auto loaded = workers.loadLuaScript(load.script);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), load.error);
        EXPECT_TRUE(log().contains(load.severity, load.record));

        const auto started = workers.start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), load.error);
        EXPECT_FALSE(workers.isRunning());
        EXPECT_FALSE(workers.stop());
    }
}

// Requires exactly one fatal record that ends with Lua's own message, so nothing such as a stack
// trace may follow it. The folder in front is left open.
TEST_F(LuaWorkersTest, RaisingOnCreateInstanceLogsLuasMessageAlone) {
    LuaWorkersImpl workers(instance_);
    ASSERT_FALSE(workers.loadLuaScript(workersFixture("create_raises.lua")));
    std::vector<std::string> fatal;
    for (const auto& entry : log().entries()) {
        if (entry.severity == plog::fatal) {
            fatal.push_back(entry.message);
        }
    }
    ASSERT_EQ(fatal.size(), 1U);
    EXPECT_TRUE(fatal[0].ends_with("create_raises.lua:2: create broke")) << fatal[0];
}

TEST_F(LuaWorkersTest, OnCreateInstanceIsOptionalAndGetsTheInstance) {
    {
        LuaWorkersImpl workers(instance_);
        EXPECT_TRUE(workers.loadLuaScript(workersFixture("no_callbacks.lua")));
        EXPECT_TRUE(log().contains(
            plog::warning, "onCreateInstance not found in " + workersFixture("no_callbacks.lua")));
    }
    {
        LuaWorkersImpl workers(instance_);
        EXPECT_TRUE(workers.loadLuaScript(workersFixture("steps.lua")));
        EXPECT_EQ(probe().count("onCreateInstance:userdata"), 1U);
    }
    // The temporary shared pointer dies at the end of this statement, so the weak pointer should
    // have expired by the time the script loads, and the callback receives nil instead of
    // userdata.
    std::weak_ptr<iface::Instance> gone = test::makeInstance("gone");
    LuaWorkersImpl workers(gone);
    EXPECT_TRUE(workers.loadLuaScript(workersFixture("steps.lua")));
    EXPECT_EQ(probe().count("onCreateInstance:nil"), 1U);
}

// Starting with no script counts as success but leaves nothing running, which is why the stop that
// follows reports failure.
TEST_F(LuaWorkersTest, StartBeforeAnyLoadRunsNoThread) {
    LuaWorkersImpl workers(instance_);
    EXPECT_TRUE(workers.start());
    EXPECT_FALSE(workers.isRunning());
    EXPECT_FALSE(workers.stop());
}

// The script makes no workers, so the main thread has nothing to wait for and soon asks for the
// instance to be stopped.
TEST_F(LuaWorkersTest, StartWithoutWorkersAsksTheRegistryToStopTheInstance) {
    loadInstance(workersFixture("steps.lua"));
    ASSERT_TRUE(instance_->start());
    auto& workers = *instance_->lua();
    EXPECT_TRUE(workers.isRunning());
    EXPECT_EQ(probe().count("onStartInstance:cam-1"), 1U);
    // The request is made asynchronously after start has returned, so it has to be polled for.
    ASSERT_TRUE(test::waitUntil([&] { return !stopRequests().empty(); }));
    EXPECT_EQ(stopRequests().front(), instance_->getInstanceId());
    EXPECT_TRUE(log().contains(plog::debug, "[main] Thread created"));
    EXPECT_TRUE(log().contains(plog::debug, "Instance mainThread will wait for 0 workers"));
    EXPECT_TRUE(
        test::waitUntil([] { return log().contains(plog::verbose, "[main] Thread exiting"); }));

    // A second start while running succeeds without calling onStartInstance again, so the count
    // stays at 1.
    EXPECT_TRUE(workers.start());
    EXPECT_EQ(probe().count("onStartInstance:cam-1"), 1U);

    EXPECT_TRUE(instance_->stop());
    EXPECT_FALSE(workers.isRunning());
    EXPECT_FALSE(workers.stop());
}

TEST_F(LuaWorkersTest, MissingOrRaisingOnStartInstanceStillStarts) {
    for (const auto* script : {"no_callbacks.lua", "start_raises.lua"}) {
        SCOPED_TRACE(script);
        // A new instance per script keeps the runs apart. It is also stopped inside the loop,
        // since TearDown sees only the last one.
        instance_ = test::makeInstance("cam-1");
        loadInstance(workersFixture(script));
        EXPECT_TRUE(instance_->start());
        EXPECT_TRUE(instance_->lua()->isRunning());
        EXPECT_TRUE(instance_->stop());
    }
}

TEST_F(LuaWorkersTest, RefusedMainThreadFailsTheStart) {
    loadInstance(workersFixture("steps.lua"));
    // The fault lasts for this scope and makes registering the main thread fail. Start must pass
    // that same error on, and the script's callback must not have run.
    const testing::ScopedFault refused(testing::CoreCall::RegisterThread, QXErrc::RuntimeNotRunning,
                                       1, ThreadType::Main);
    const auto started = instance_->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), QXErrc::RuntimeNotRunning);
    EXPECT_FALSE(instance_->lua()->isRunning());
    EXPECT_EQ(probe().count("onStartInstance:cam-1"), 0U);
}

// These workers are built directly on an instance that is never started, so the start that waits
// for the slow script finds it not running and fails.
TEST_F(LuaWorkersTest, InstanceThatStopsRunningFailsAWaitingStart) {
    LuaWorkersImpl workers(instance_);
    ASSERT_TRUE(workers.loadLuaScript(workersFixture("slow_start.lua")));
    const auto started = workers.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), QXErrc::OperationFailed);
    EXPECT_FALSE(workers.isRunning());
    EXPECT_FALSE(workers.stop());
}

TEST_F(LuaWorkersTest, FailedWaitForWorkersIsPrintedAndTheThreadGoesOn) {
    loadInstance(workersFixture("steps.lua"));
    // The failed wait must not end the main thread early: the request to stop the instance still
    // has to arrive.
    const testing::ScopedFault refused(testing::CoreCall::WaitForThreads, QXErrc::OperationFailed);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(instance_->start());
    EXPECT_TRUE(test::waitUntil([&] { return !stopRequests().empty(); }));
    EXPECT_TRUE(instance_->stop());
    // Compares the whole captured output, so any other text printed to stdout between start and
    // stop would fail the test.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Function call returned: " + make_error_code(QXErrc::OperationFailed).message());
}

// The count covers workers ever attempted, not those alive: one was created and deleted, the other
// failed in its init function, and the restarted main thread still reports 2.
TEST_F(LuaWorkersTest, RestartCountsEveryWorkerMadeSinceConstruction) {
    loadInstance(workersFixture("steps.lua"));
    ASSERT_TRUE(instance_->start());
    auto& workers = *instance_->lua();
    const auto kept = workers.createWorker("init", "runTrue");
    ASSERT_TRUE(kept);
    ASSERT_FALSE(workers.createWorker("noSuchInit", "runTrue"));
    ASSERT_TRUE(workers.deleteWorker(*kept));
    EXPECT_TRUE(instance_->stop());

    // Drops the records of the first run, so the message looked for below must come from the
    // restart. The probe is not cleared, hence the count of 2.
    log().clear();
    ASSERT_TRUE(instance_->start());
    EXPECT_EQ(probe().count("onStartInstance:cam-1"), 2U);
    // Logged once the start has been released, so possibly after it returned.
    EXPECT_TRUE(test::waitUntil(
        [] { return log().contains(plog::debug, "Instance mainThread will wait for 2 workers"); }));
}

}  // namespace
}  // namespace tavrin::qx
