/*
 * Runs small Lua solution scripts through SolutionImpl and checks the returned value, the log
 * records and which Lua code really ran. Scripts report through the global `probe`, whose texts
 * gather in the process-wide luaProbe(), while logCapture() gathers the records; the fixture
 * empties both before each test. Loading is lazy, so the order of getVersion, runOnInitCallback
 * and runOnInstanceCreationCallback decides when a script is loaded or loaded again. Failures and
 * a wrapped engine are put in place by scoped objects that last until their block ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qx/errors.h"
#include "qx/factory.h"
#include "qx/iface/script_engine.h"
#include "qx/testing.h"
#include "qx/thread.h"
#include "solution_impl.h"
#include "solution_test_support.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

namespace fs = std::filesystem;
using test::logCapture;
using test::luaProbe;
using test::makeSolution;
using test::solutionFixture;
using test::SolutionFolder;
using EngineFactory = api::factory::Factory<iface::ScriptEngine, const std::string&, bool>;

class SolutionScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Lua init handlers reach only states prepared after their registration, so this comes
        // before a test makes its first solution.
        test::prepareSolutionTests();
        // The storage kind belongs to the thread, and the tests share one thread, so a kind left
        // by an earlier test would still be set here.
        test::resetThreadStorage();
        logCapture().clear();
        luaProbe().clear();
    }
    // Runs even when a fatal assertion has ended the test body early, so a fault cannot reach the
    // next test.
    void TearDown() override { testing::clearFaults(); }
};

// value() throws when the kind cannot be read, so a failed read ends the test instead of comparing
// as some kind.
StorageType currentStorage() {
    return api::thread::getThreadStorage().value();
}

TEST_F(SolutionScriptTest, TheVersionIsTheFirstResultOfGetVersionAsText) {
    struct Case {
        std::string script;
        std::string version;
    };
    // The empty script makes SolutionFolder write no solution.lua, so the first row covers a
    // missing file and the second a file without getVersion. Numbers are turned into text, while a
    // table, a boolean or no result gives an empty version.
    const std::vector<Case> cases = {
        {"", ""},
        {"x = 1", ""},
        {"function getVersion() return '1.2' end", "1.2"},
        {"function getVersion() return 2 end", "2"},
        {"function getVersion() return 2.5 end", "2.5"},
        {"function getVersion() return {} end", ""},
        {"function getVersion() return true end", ""},
        {"function getVersion() end", ""},
        {"function getVersion() return 'a', 'b' end", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Declared before the solution because the script is read only at getVersion, and the
        // folder's destructor deletes the files.
        const SolutionFolder folder(c.script);
        const auto solution = makeSolution(folder.path());
        EXPECT_EQ(solution->getVersion(), c.version);
    }
}

TEST_F(SolutionScriptTest, GetVersionLoadsTheScriptOnlyOnce) {
    const auto solution = makeSolution(solutionFixture("full"));
    EXPECT_EQ(solution->getVersion(), "1.4");
    EXPECT_EQ(solution->getVersion(), "1.4");
    EXPECT_EQ(luaProbe().count("loaded"), 1U);
}

// The probe sits inside getVersion, so it counts how often loading calls that function: once for
// getVersion() and once more when runOnInstanceCreationCallback finds nothing loaded. Level 0 in
// error() keeps the script position out of the message.
TEST_F(SolutionScriptTest, ARaisingGetVersionFailsTheLoadAndKeepsTheVersion) {
    const SolutionFolder folder(R"(
        function getVersion()
            probe("loaded")
            error("no version today", 0)
        end
    )");
    const auto solution = makeSolution(folder.path());
    EXPECT_EQ(solution->getVersion(), "");
    EXPECT_TRUE(logCapture().contains(plog::fatal, "no version today"));
    EXPECT_EQ(solution->runOnInstanceCreationCallback().error(),
              make_error_code(QXErrc::OperationFailed));
    EXPECT_EQ(luaProbe().count("loaded"), 2U) << "a failed load is tried again";
}

TEST_F(SolutionScriptTest, WithoutASolutionScriptEveryCallbackSucceeds) {
    const std::string path = solutionFixture("no_script");
    const auto solution = makeSolution(path);
    EXPECT_EQ(solution->getVersion(), "");
    EXPECT_TRUE(solution->runOnInitCallback());
    EXPECT_TRUE(solution->runOnInstanceCreationCallback());
    // The log names the canonical folder with forward slashes, so the expected text is built the
    // same way.
    const std::string script = fs::canonical(path).generic_string() + "/lua/solution.lua";
    EXPECT_EQ(
        logCapture().count(plog::warning, "Solution script for no_script not found at " + script),
        2U)
        << "getVersion and runOnInitCallback look for it; the last call finds it loaded";
    // With no script there is no callback to enter script mode for, so the thread keeps the kind
    // that SetUp gave it.
    EXPECT_EQ(currentStorage(), StorageType::Unset);
}

// The global `runs` shows whether a state is reused: a fresh one starts from nil and reports
// "onInit 1", a kept one would report "onInit 2" the second time. "loaded" comes first because the
// version is read during loading, before onInit.
TEST_F(SolutionScriptTest, EveryRunOnInitCallbackRunsInAFreshState) {
    const SolutionFolder folder(R"(
        function getVersion() probe("loaded") return "1" end
        function onInit(solution)
            runs = (runs or 0) + 1
            probe("onInit " .. runs)
        end
    )");
    const auto solution = makeSolution(folder.path());
    ASSERT_TRUE(solution->runOnInitCallback());
    ASSERT_TRUE(solution->runOnInitCallback());
    EXPECT_EQ(luaProbe().calls(),
              (std::vector<std::string>{"loaded", "onInit 1", "loaded", "onInit 1"}));
}

// Unlike runOnInitCallback, which loads anew at every call, the second call here works in the
// state that the first one loaded, hence a single "loaded".
TEST_F(SolutionScriptTest, RunOnInstanceCreationCallbackLoadsOnlyANeverLoadedScript) {
    const auto solution = makeSolution(solutionFixture("full"));
    ASSERT_TRUE(solution->runOnInstanceCreationCallback());
    ASSERT_TRUE(solution->runOnInstanceCreationCallback());
    EXPECT_EQ(luaProbe().calls(),
              (std::vector<std::string>{"loaded", "onInstanceCreation", "onInstanceCreation"}));
}

TEST_F(SolutionScriptTest, CallbacksRunInScriptModeAndAsTheActiveSolution) {
    const SolutionFolder folder(R"(
        function onInit(solution)
            probe("storage " .. threadStorage())
            solution:registerExportConfigCallback(function() end)
        end
    )");
    const auto solution = makeSolution(folder.path());
    ASSERT_TRUE(solution->runOnInitCallback());
    EXPECT_EQ(luaProbe().calls(), std::vector<std::string>{"storage 1"});
    // Checked after the callback has returned: the solution stays active on this thread, and
    // lock() must yield the very object that the test owns.
    EXPECT_EQ(api::thread::activeSolution().lock(), solution);
    EXPECT_EQ(currentStorage(), StorageType::Solution) << "an Unset kind is not put back";
    EXPECT_TRUE(logCapture().contains(plog::debug, "Registering export config callback"))
        << "the solution argument is the solution itself";
}

std::vector<std::string> fatalMessages() {
    std::vector<std::string> messages;
    for (const auto& entry : logCapture().entries()) {
        if (entry.severity == plog::fatal) {
            messages.push_back(entry.message);
        }
    }
    return messages;
}

TEST_F(SolutionScriptTest, MissingAndFailingCallbacks) {
    struct Case {
        std::string script;
        bool succeeds;
        std::string fatal;  // the record's text, or its beginning when not exact
        bool exact;
    };
    // Lua raises values of any type: 42 is logged as text, while a table has no text and still
    // leaves one fatal record, an empty one. Calling the number 5 is worded by Lua itself, so only
    // the beginning is compared.
    const std::vector<Case> cases = {
        {"x = 0", true, "", true},
        {"onInit = nil", true, "", true},
        {"function onInit() error('init broke', 0) end", false, "init broke", true},
        {"function onInit() error(42) end", false, "42", true},
        {"function onInit() error({}) end", false, "", true},
        {"onInit = 5", false, "attempt to call", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // SetUp runs once for the whole table, and each row leaves the Solution kind and perhaps a
        // fatal record behind.
        test::resetThreadStorage();
        logCapture().clear();
        const SolutionFolder folder(c.script);
        const auto solution = makeSolution(folder.path());
        const auto result = solution->runOnInitCallback();
        const auto fatal = fatalMessages();
        if (c.succeeds) {
            EXPECT_TRUE(result);
            EXPECT_TRUE(fatal.empty());
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), make_error_code(QXErrc::OperationFailed));
            ASSERT_EQ(fatal.size(), 1U);
            if (c.exact) {
                EXPECT_EQ(fatal.front(), c.fatal);
            } else {
                EXPECT_TRUE(fatal.front().starts_with(c.fatal)) << fatal.front();
            }
        }
        // Holds for rows without a callable onInit too: a script that is loaded enters script mode
        // even if it defines no callback.
        EXPECT_EQ(currentStorage(), StorageType::Solution);
    }
}

TEST_F(SolutionScriptTest, ACallbackIsSkippedWhenScriptModeCannotBeEntered) {
    const auto solution = makeSolution(solutionFixture("full"));
    {
        // The error must come back unchanged, as InvalidArgument, not as the OperationFailed of a
        // failing script. Loading happens before script mode is entered, so the script is loaded
        // although onInit never runs.
        const testing::ScopedFault fault(testing::CoreCall::SetThreadStorage,
                                         QXErrc::InvalidArgument);
        EXPECT_EQ(solution->runOnInitCallback().error(), make_error_code(QXErrc::InvalidArgument));
    }
    EXPECT_EQ(luaProbe().count("onInit"), 0U);
    EXPECT_EQ(luaProbe().count("loaded"), 1U) << "the script was loaded before";
}

TEST_F(SolutionScriptTest, AnEngineThatCannotBeMadeLeavesTheScriptUnloaded) {
    const auto solution = makeSolution(solutionFixture("full"));
    {
        // The factory yields a null engine while this object lives. Both calls must cope with it
        // and leave nothing marked as loaded, or getVersion after the block would stay empty.
        const testing::ScopedImplementation<EngineFactory> broken(
            "DEFAULT", [](const std::string&, bool) { return nullptr; });
        EXPECT_EQ(solution->runOnInstanceCreationCallback().error(),
                  make_error_code(QXErrc::OperationFailed));
        EXPECT_EQ(solution->getVersion(), "");
    }
    EXPECT_EQ(solution->getVersion(), "1.4") << "the next call loads the script";
}

// An engine that runs a hook once, on the first thread to take its state and just before that
// thread takes it; everything else goes to the engine it wraps.
class HookedEngine : public iface::ScriptEngine {
public:
    HookedEngine(std::unique_ptr<iface::ScriptEngine> engine,
                 std::function<void()> beforeFirstEntry)
        : engine_(std::move(engine)), beforeFirstEntry_(std::move(beforeFirstEntry)) {}

    StateHandle acquireState() override {
        // The flag is set before the hook runs, so a thread that enters during the hook goes
        // straight to the wrapped engine and does not start the hook again.
        if (!hookRan_.exchange(true)) {
            beforeFirstEntry_();
        }
        return engine_->acquireState();
    }
    bool validate() const override { return engine_->validate(); }
    expected<std::vector<pKValue>> callFunction(const std::vector<pKValue>& args,
                                                const std::string& name, bool required,
                                                const std::string& table,
                                                const std::string& context, int results) override {
        return engine_->callFunction(args, name, required, table, context, results);
    }
    void notifyStarted(bool started) override { engine_->notifyStarted(started); }
    void afterStep() override { engine_->afterStep(); }
    // Goes past the hook: only acquireState sets it off.
    std::optional<StateHandle> tryAcquireState(std::chrono::milliseconds timeout) override {
        return engine_->tryAcquireState(timeout);
    }
    bool isStarted() const override { return engine_->isStarted(); }
    std::uint64_t stepCount() const override { return engine_->stepCount(); }

private:
    std::unique_ptr<iface::ScriptEngine> engine_;
    std::function<void()> beforeFirstEntry_;
    std::atomic<bool> hookRan_{false};
};

TEST_F(SolutionScriptTest, AnotherThreadNeverEntersAReloadedStateBeforeItIsPrepared) {
    const SolutionFolder folder("function onInstanceCreation() probe('created') end");
    const auto solution = makeSolution(folder.path());
    // Loads the script with the ordinary engine first, so that an old state exists for the other
    // thread to find.
    ASSERT_TRUE(solution->runOnInstanceCreationCallback());

    // Just before the reload takes its new state, another thread runs a callback, and the reload
    // waits until that callback is over: the callback must find the old state or a prepared new
    // one, never the new state unprepared.
    const auto makeEngine = EngineFactory::getImplementation("DEFAULT");
    ASSERT_TRUE(makeEngine);
    // Declared before `hooked`, whose lambda assigns to it by reference.
    std::future<expected<void>> other;
    const testing::ScopedImplementation<EngineFactory> hooked(
        "DEFAULT", [&](const std::string& path, bool validate) {
            return std::make_unique<HookedEngine>((*makeEngine)(path, validate), [&] {
                // The wait is bounded because the callback may itself be blocked until the reload
                // is done; after ten seconds the reload goes on and the callback can finish.
                other = std::async(std::launch::async,
                                   [&] { return solution->runOnInstanceCreationCallback(); });
                (void)other.wait_for(std::chrono::seconds(10));
            });
        });
    ASSERT_TRUE(solution->runOnInitCallback());

    // Shows that the hook ran; without it the future has no state, and get() must not be called.
    ASSERT_TRUE(other.valid());
    const auto result = other.get();
    EXPECT_TRUE(result) << result.error().message();
    // One call came from the first load above and one from the other thread, so its callback
    // really ran and was not just reported as a success.
    EXPECT_EQ(luaProbe().count("created"), 2U);
}

// Becoming active needs a shared pointer to the solution itself, which an object on the stack
// cannot give. initialize() does without one, so the exception comes only at the first script
// call.
TEST_F(SolutionScriptTest, ASolutionNotOwnedBySharedPointerCannotBecomeActive) {
    SolutionImpl solution(solutionFixture("full"));
    ASSERT_TRUE(solution.initialize());
    EXPECT_THROW((void)solution.getVersion(), std::bad_weak_ptr);
}

}  // namespace
}  // namespace tavrin::qx
