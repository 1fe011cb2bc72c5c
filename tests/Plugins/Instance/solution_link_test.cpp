#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <sol/sol.hpp>

#include "instance_impl.h"
#include "qx/errors.h"
#include "qx/iface/lua_manager.h"
#include "qx/kvalue.h"
#include "qx/testing.h"
#include "qx/thread.h"
#include "qx/uuid.h"
#include "solution_impl.h"
#include "solution_test_support.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using test::logCapture;
using test::luaProbe;
using test::makeLinkableInstance;
using test::makeSolution;
using test::solutionFixture;
using test::SolutionFolder;
using Calls = std::vector<std::string>;

// Offers `armStorageFault()`, which makes the next change of the thread's storage kind fail,
// so that a script can break the restore that follows its own callback.
void registerFaultFunctions() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)iface::LuaManager::registerInitHandler(
            "solution-link-faults", [](sol::state_view& lua) {
                lua.set_function("armStorageFault", [] {
                    testing::setFault(testing::CoreCall::SetThreadStorage, QXErrc::InvalidArgument,
                                      1);
                });
                return true;
            });
    });
}

class SolutionLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::prepareSolutionTests();
        registerFaultFunctions();
        test::resetThreadStorage();
        logCapture().clear();
        luaProbe().clear();
    }
    void TearDown() override { testing::clearFaults(); }
};

std::unordered_set<Uuid> idsOf(const std::vector<std::shared_ptr<InstanceImpl>>& instances) {
    std::unordered_set<Uuid> ids;
    for (const auto& instance : instances) {
        ids.insert(instance->getInstanceId());
    }
    return ids;
}

TEST_F(SolutionLinkTest, TheSolutionStartsAtTheFirstLinkAndShutsDownAfterTheLast) {
    const auto solution = makeSolution(solutionFixture("full"));
    const std::vector instances = {makeLinkableInstance("a"), makeLinkableInstance("b"),
                                   makeLinkableInstance("c")};
    for (const auto& instance : instances) {
        ASSERT_TRUE(solution->linkInstance(instance));
    }
    EXPECT_EQ(luaProbe().calls(),
              (Calls{"loaded", "onStartup 1", "onCreateInstance a", "onStartInstance a",
                     "onCreateInstance b", "onStartInstance b", "onCreateInstance c",
                     "onStartInstance c"}));
    EXPECT_EQ(solution->getLinkedInstances(), idsOf(instances));
    EXPECT_EQ(solution->getConfigWindows().size(), 1U);
    EXPECT_TRUE(solution->uiCallback()->hasEventHandlers("click"));
    const auto exportCallback = solution->getExportConfigCallback();
    exportCallback();
    EXPECT_EQ(luaProbe().count("export"), 1U);

    luaProbe().clear();
    for (const auto& instance : instances) {
        ASSERT_TRUE(solution->unlinkInstance(instance));
    }
    EXPECT_EQ(luaProbe().calls(),
              (Calls{"onStopInstance a", "onStopInstance b", "onStopInstance c", "onShutdown"}));
    EXPECT_TRUE(solution->getLinkedInstances().empty());
    EXPECT_TRUE(solution->getConfigWindows().empty());
    EXPECT_FALSE(solution->uiCallback()->hasEventHandlers("click"));
    EXPECT_EQ(solution->getVersion(), "1.4");

    luaProbe().clear();
    solution->getExportConfigCallback()();
    exportCallback();
    ASSERT_TRUE(solution->runOnInstanceCreationCallback());
    EXPECT_TRUE(luaProbe().calls().empty())
        << "the export callback stays, inert, and no script runs until the next link";

    ASSERT_TRUE(solution->linkInstance(instances[0]));
    EXPECT_EQ(luaProbe().calls(),
              (Calls{"loaded", "onStartup 1", "onCreateInstance a", "onStartInstance a"}))
        << "the next link starts a new script state";
    EXPECT_TRUE(solution->unlinkInstance(instances[0]));
}

TEST_F(SolutionLinkTest, LinkingTheSameInstanceTwiceIsRefused) {
    const auto solution = makeSolution(solutionFixture("full"));
    const auto instance = makeLinkableInstance("a");
    ASSERT_TRUE(solution->linkInstance(instance));
    luaProbe().clear();

    EXPECT_EQ(solution->linkInstance(instance).error(), make_error_code(QXErrc::AlreadyExists));
    EXPECT_TRUE(logCapture().contains(plog::error, "Instance with GUID '" +
                                                       instance->getInstanceId().toString() +
                                                       "' is already linked to solution 'Full'"));
    EXPECT_TRUE(luaProbe().calls().empty());
    EXPECT_EQ(solution->getLinkedInstances().size(), 1U);
}

TEST_F(SolutionLinkTest, GoneAndUnknownInstancesAreNotFound) {
    const auto solution = makeSolution(solutionFixture("full"));
    const auto unknown = makeLinkableInstance("unknown");
    std::weak_ptr<iface::Instance> gone = makeLinkableInstance("gone");

    struct Case {
        std::string name;
        expected<void> result;
        std::string record;
    };
    const std::vector<Case> cases = {
        {"link gone", solution->linkInstance(gone), "Instance is invalid"},
        {"unlink gone", solution->unlinkInstance(gone), "Instance is invalid"},
        {"unlink unknown", solution->unlinkInstance(unknown),
         "Instance with GUID '" + unknown->getInstanceId().toString() +
             "' is not linked to solution 'Full'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error(), make_error_code(QXErrc::NotFound));
        EXPECT_TRUE(logCapture().contains(plog::error, c.record));
    }
    EXPECT_TRUE(luaProbe().calls().empty());
}

TEST_F(SolutionLinkTest, AnInstanceWithoutLuaWorkersIsLinkedWithoutItsScript) {
    const auto solution = makeSolution(solutionFixture("full"));
    const auto bare = test::makeInstance("bare");
    ASSERT_EQ(bare->lua(), nullptr);
    ASSERT_TRUE(solution->linkInstance(bare));
    EXPECT_EQ(luaProbe().calls(), (Calls{"loaded", "onStartup 1", "onStartInstance bare"}));
    EXPECT_TRUE(solution->unlinkInstance(bare));
}

TEST_F(SolutionLinkTest, ASolutionWithoutScriptStillLoadsTheInstanceScript) {
    const auto solution = makeSolution(solutionFixture("no_script"));
    const auto first = makeLinkableInstance("a");
    const auto second = makeLinkableInstance("b");
    ASSERT_TRUE(solution->linkInstance(first));
    ASSERT_TRUE(solution->linkInstance(second));
    EXPECT_EQ(luaProbe().calls(), (Calls{"onCreateInstance a", "onCreateInstance b"}));
    EXPECT_EQ(logCapture().count(plog::warning, "Solution script for no_script not found at "), 2U);

    ASSERT_TRUE(solution->addConfigWindow("w", "", "", nullptr));
    solution->uiCallback()->registerHandler("e", "n", nullptr);
    ASSERT_TRUE(solution->unlinkInstance(first));
    EXPECT_EQ(solution->getConfigWindows().size(), 1U);
    ASSERT_TRUE(solution->unlinkInstance(second));
    EXPECT_TRUE(solution->getConfigWindows().empty());
    EXPECT_FALSE(solution->uiCallback()->hasEventHandlers("e"));
}

TEST_F(SolutionLinkTest, AFailingOnStartInstanceStillLinks) {
    const SolutionFolder folder("function onStartInstance() error('start broke', 0) end");
    const auto solution = makeSolution(folder.path());
    const auto instance = makeLinkableInstance("a");
    ASSERT_TRUE(solution->linkInstance(instance));
    EXPECT_TRUE(logCapture().contains(plog::error,
                                      "Failed to run method onStartInstance(): start broke\n"));
    EXPECT_TRUE(solution->getLinkedInstances().contains(instance->getInstanceId()));
}

TEST_F(SolutionLinkTest, AFailingOnStopInstanceKeepsTheLinkUntilARetrySucceeds) {
    const SolutionFolder folder(R"(
        function onStopInstance(solution, instance)
            stops = (stops or 0) + 1
            probe("stop " .. stops)
            if stops == 1 then error("not yet", 0) end
        end
        function onShutdown() probe("shutdown") end
    )");
    const auto solution = makeSolution(folder.path());
    const auto instance = makeLinkableInstance("a");
    ASSERT_TRUE(solution->linkInstance(instance));

    EXPECT_EQ(solution->unlinkInstance(instance).error(), make_error_code(QXErrc::OperationFailed));
    EXPECT_TRUE(logCapture().contains(plog::fatal, "not yet"));
    EXPECT_TRUE(solution->getLinkedInstances().contains(instance->getInstanceId()));
    EXPECT_FALSE(api::thread::current::isWorkerThread());

    EXPECT_TRUE(solution->unlinkInstance(instance));
    EXPECT_EQ(luaProbe().calls(), (Calls{"stop 1", "stop 2", "shutdown"}));
    EXPECT_TRUE(solution->getLinkedInstances().empty());
}

TEST_F(SolutionLinkTest, ADeadInstanceStaysLinkedUntilCleared) {
    const auto solution = makeSolution(solutionFixture("full"));
    auto instance = makeLinkableInstance("a");
    const Uuid id = instance->getInstanceId();
    ASSERT_TRUE(solution->linkInstance(instance));
    instance.reset();
    EXPECT_EQ(solution->getLinkedInstances(), std::unordered_set<Uuid>{id});

    const auto sameId = std::make_shared<InstanceImpl>(id, "a", nullptr);
    luaProbe().clear();
    EXPECT_EQ(solution->unlinkInstance(sameId).error(), make_error_code(QXErrc::NotFound));
    EXPECT_TRUE(logCapture().contains(plog::error, "Instance with GUID '" + id.toString() +
                                                       "' is not linked to solution 'Full'"));
    EXPECT_EQ(solution->getLinkedInstances(), std::unordered_set<Uuid>{id});
    EXPECT_FALSE(api::thread::current::isWorkerThread());

    solution->clearLinkedInstances();
    EXPECT_TRUE(solution->getLinkedInstances().empty());
    EXPECT_TRUE(luaProbe().calls().empty()) << "clearing runs no script";
    EXPECT_EQ(solution->getConfigWindows().size(), 1U) << "clearing shuts nothing down";
}

TEST_F(SolutionLinkTest, FailuresWhileLinking) {
    struct Case {
        std::string name;
        std::string solutionScript;
        std::string instanceScript;
        QXErrc error;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"instance script fails",
         "function onStartup() probe('startup') end "
         "function onStartInstance() probe('start') end",
         "function onCreateInstance() error('bad instance', 0) end",
         QXErrc::OperationFailed,
         {"startup"}},
        {"getVersion raises",
         "function getVersion() error('bad version', 0) end "
         "function onStartup() probe('startup') end",
         "function onCreateInstance() probe('create') end",
         QXErrc::OperationFailed,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        luaProbe().clear();
        const SolutionFolder folder(c.solutionScript, c.instanceScript);
        const auto solution = makeSolution(folder.path());
        const auto instance = makeLinkableInstance("a");
        const auto linked = solution->linkInstance(instance);
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error(), make_error_code(c.error));
        EXPECT_TRUE(solution->getLinkedInstances().empty());
        EXPECT_EQ(luaProbe().calls(), c.calls);
    }
}

TEST_F(SolutionLinkTest, ARaisingOnStartupIsRetriedAtTheNextLinkWhileLinkingGoesOn) {
    const SolutionFolder folder(R"(
        function onStartup()
            startups = (startups or 0) + 1
            probe("startup " .. startups)
            if startups == 1 then error("not ready", 0) end
        end
    )");
    const auto solution = makeSolution(folder.path());
    const auto first = makeLinkableInstance("a");
    const auto second = makeLinkableInstance("b");
    const auto third = makeLinkableInstance("c");
    ASSERT_TRUE(solution->linkInstance(first));
    EXPECT_TRUE(logCapture().contains(plog::fatal, "not ready"));
    ASSERT_TRUE(solution->linkInstance(second));
    ASSERT_TRUE(solution->linkInstance(third));
    EXPECT_EQ(luaProbe().calls(), (Calls{"startup 1", "startup 2"}));
    EXPECT_EQ(solution->getLinkedInstances().size(), 3U);
}

TEST_F(SolutionLinkTest, ARaisingOnShutdownUnlinksButShutsNothingDown) {
    const SolutionFolder folder(R"(
        function onStartup(solution)
            probe("startup")
            solution:registerConfigMenu("w", "", "", function() end)
        end
        function onShutdown()
            shutdowns = (shutdowns or 0) + 1
            probe("shutdown " .. shutdowns)
            if shutdowns == 1 then error("still busy", 0) end
        end
    )");
    const auto solution = makeSolution(folder.path());
    const auto first = makeLinkableInstance("a");
    const auto second = makeLinkableInstance("b");
    ASSERT_TRUE(solution->linkInstance(first));

    ASSERT_TRUE(solution->unlinkInstance(first));
    EXPECT_TRUE(logCapture().contains(plog::fatal, "still busy"));
    EXPECT_TRUE(solution->getLinkedInstances().empty());
    EXPECT_EQ(solution->getConfigWindows().size(), 1U);

    ASSERT_TRUE(solution->linkInstance(second));
    ASSERT_TRUE(solution->unlinkInstance(second));
    EXPECT_EQ(luaProbe().calls(), (Calls{"startup", "shutdown 1", "shutdown 2"}))
        << "still started, in the same state";
    EXPECT_TRUE(solution->getConfigWindows().empty());
}

TEST_F(SolutionLinkTest, ALinkIsRefusedWhenScriptModeCannotBeEntered) {
    const auto solution = makeSolution(solutionFixture("full"));
    const auto instance = makeLinkableInstance("a");
    const testing::ScopedFault fault(testing::CoreCall::SetThreadStorage, QXErrc::InvalidArgument);
    EXPECT_EQ(solution->linkInstance(instance).error(), make_error_code(QXErrc::InvalidArgument));
    EXPECT_TRUE(solution->getLinkedInstances().empty());
    EXPECT_EQ(luaProbe().count("onStartInstance a"), 0U);
}

TEST_F(SolutionLinkTest, UnlinkRegistersAnUnknownThreadForItsOwnLength) {
    const SolutionFolder folder(R"(
        function onStopInstance() probe("stop " .. tostring(threadRegistered())) end
        function onShutdown() probe("shutdown " .. tostring(threadRegistered())) end
    )");
    const auto solution = makeSolution(folder.path());
    const auto first = makeLinkableInstance("a");
    const auto second = makeLinkableInstance("b");
    ASSERT_TRUE(solution->linkInstance(first));
    ASSERT_TRUE(solution->linkInstance(second));

    ASSERT_FALSE(api::thread::current::isWorkerThread());
    ASSERT_TRUE(solution->unlinkInstance(first));
    EXPECT_FALSE(api::thread::current::isWorkerThread());
    {
        auto scope = api::thread::registerThreadScoped(ThreadType::Main, 0, "test");
        ASSERT_TRUE(scope);
        ASSERT_TRUE(solution->unlinkInstance(second));
        EXPECT_TRUE(api::thread::current::isWorkerThread()) << "the caller's own layer stays";
    }
    EXPECT_EQ(luaProbe().calls(), (Calls{"stop true", "stop true", "shutdown true"}));
}

TEST_F(SolutionLinkTest, AFailedUnlinkKeepsTheInstanceAndUndoesTheThreadRegistration) {
    const SolutionFolder folder(R"(
        function onStopInstance()
            probe("stop")
            if breakRestore then armStorageFault() end
        end
        function onInit() breakRestore = true end
    )");
    struct Case {
        std::string name;
        std::optional<testing::CoreCall> fault;
        bool breakRestore;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {"registration refused", testing::CoreCall::RegisterThread, false, {}},
        {"solution cannot be made active", testing::CoreCall::SetActiveSolution, false, {}},
        {"script mode cannot be entered", testing::CoreCall::SetThreadStorage, false, {}},
        {"storage kind cannot be put back", std::nullopt, true, {"stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        luaProbe().clear();
        const auto solution = makeSolution(folder.path());
        const auto instance = makeLinkableInstance("a");
        ASSERT_TRUE(solution->linkInstance(instance));
        if (c.breakRestore) {
            ASSERT_TRUE(solution->runOnInitCallback());
            ASSERT_TRUE(api::thread::setThreadStorage(StorageType::Solution));
        }
        if (c.fault) {
            testing::setFault(*c.fault, QXErrc::InvalidArgument, 1);
        }
        const auto unlinked = solution->unlinkInstance(instance);
        ASSERT_FALSE(unlinked);
        EXPECT_EQ(unlinked.error(), make_error_code(QXErrc::InvalidArgument));
        EXPECT_TRUE(solution->getLinkedInstances().contains(instance->getInstanceId()));
        EXPECT_FALSE(api::thread::current::isWorkerThread());
        EXPECT_EQ(luaProbe().calls(), c.calls);
        testing::clearFaults();
    }
}

TEST_F(SolutionLinkTest, RunOnInitCallbackWhileLinkedReplacesTheStateWithoutAStartup) {
    const SolutionFolder folder(R"(
        state = "first"
        function onInit() state = "reloaded" end
        function onStartup() probe("startup " .. state) end
        function onStopInstance() probe("stop " .. state) end
        function onShutdown() probe("shutdown " .. state) end
    )");
    const auto solution = makeSolution(folder.path());
    const auto instance = makeLinkableInstance("a");
    ASSERT_TRUE(solution->linkInstance(instance));
    ASSERT_TRUE(solution->runOnInitCallback());
    ASSERT_TRUE(solution->unlinkInstance(instance));
    EXPECT_EQ(luaProbe().calls(), (Calls{"startup first", "stop reloaded", "shutdown reloaded"}));
}

TEST_F(SolutionLinkTest, ADestroyedSolutionRunsNoScriptAndLeavesHandedOutClosuresInert) {
    auto solution = makeSolution(solutionFixture("full"));
    const auto instance = makeLinkableInstance("a");
    ASSERT_TRUE(solution->linkInstance(instance));
    const auto window = solution->getConfigWindow("settings").value();
    const auto click = solution->uiCallback()->getEventHandlerByName("click", "echo").value();
    const auto exportConfig = solution->getExportConfigCallback();
    luaProbe().clear();

    solution.reset();

    EXPECT_TRUE(logCapture().contains(plog::debug, "Destroying solution"));
    EXPECT_FALSE(window.handler("a", "b", "c"));
    EXPECT_FALSE(click("click", std::make_shared<KValue>(std::string("x"))));
    exportConfig();
    EXPECT_TRUE(luaProbe().calls().empty());
}

TEST_F(SolutionLinkTest, LinksUnlinksAndReloadsOnSeveralThreads) {
    const auto solution = makeSolution(solutionFixture("full"));
    constexpr int kLinkers = 3;
    constexpr int kRounds = 4;
    std::vector<std::thread> threads;
    for (int linker = 0; linker < kLinkers; ++linker) {
        threads.emplace_back([&solution, linker] {
            for (int round = 0; round < kRounds; ++round) {
                const auto instance =
                    makeLinkableInstance(std::to_string(linker) + "-" + std::to_string(round));
                EXPECT_TRUE(solution->linkInstance(instance));
                EXPECT_TRUE(solution->unlinkInstance(instance));
            }
        });
    }
    threads.emplace_back([&solution] {
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_TRUE(solution->runOnInitCallback());
            EXPECT_EQ(solution->getVersion(), "1.4");
            EXPECT_TRUE(solution->runOnInstanceCreationCallback());
            for (const auto& window : solution->getConfigWindows()) {
                EXPECT_EQ(window.name, "settings");
            }
            (void)solution->getExportConfigCallback();
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(solution->getLinkedInstances().empty());
}

}  // namespace
}  // namespace tavrin::qx
