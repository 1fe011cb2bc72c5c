#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sol/sol.hpp>

#include "qx/iface/solution.h"
#include "qx/iface/ui_callback.h"
#include "qx/kvalue.h"
#include "solution_impl.h"
#include "solution_lua_test_support.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using nlohmann::json;
using test::ChunkResult;
using test::logCapture;
using test::ScriptState;
using test::SolutionScript;

pKValue valueOf(const json& value) {
    return std::make_shared<KValue>(KValue::fromJson(value));
}

json jsonOf(const pKValue& value) {
    return value ? value->toJson() : json("<empty pKValue>");
}

bool containsText(const std::string& text, const std::string& fragment) {
    return text.find(fragment) != std::string::npos;
}

class SolutionLuaTest : public ::testing::Test {
protected:
    void SetUp() override { logCapture().clear(); }

    // Runs `code`, which must succeed.
    ChunkResult run(const std::string& code) {
        ChunkResult result = script.run(code);
        EXPECT_TRUE(result.ok) << code << "\n" << result.error;
        return result;
    }

    module::uiHandler uiHandler(const std::string& event, const std::string& name) {
        auto handler = script.ui().getEventHandlerByName(event, name);
        EXPECT_TRUE(handler.has_value()) << event << "/" << name;
        return handler ? *handler : module::uiHandler();
    }

    SolutionScript script;
};

// luaInit

TEST(SolutionLuaInitTest, PreparesAStateOnceAndKeepsTheFirstRegistration) {
    ScriptState state(ScriptState::Preparation::None);
    auto handle = state.engine().acquireState();
    sol::state_view& lua = handle.state();

    EXPECT_TRUE(SolutionImpl::luaInit(lua));
    sol::object first = lua["solution"]["registerUiCallback"];
    EXPECT_FALSE(SolutionImpl::luaInit(lua));

    sol::protected_function rawEqual = lua["rawequal"];
    sol::object second = lua["solution"]["registerUiCallback"];
    EXPECT_TRUE(rawEqual(first, second).get<bool>());
}

TEST(SolutionLuaInitTest, OnlyAGlobalCarryingTheMarkerCountsAsPrepared) {
    struct Case {
        const char* global;
        bool registers;
    };
    const Case cases[] = {
        {"nil", true},
        {"5", true},
        {"{}", true},
        {"{ dummy = false }", false},
        {"{ dummy = 'x' }", false},
        {"setmetatable({}, { __index = function() error('no fields') end })", true},
        {"setmetatable({}, { __index = function() return 1 end })", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.global);
        ScriptState state(ScriptState::Preparation::None);
        ASSERT_TRUE(state.run(std::string("solution = ") + testCase.global).ok);
        auto handle = state.engine().acquireState();

        EXPECT_EQ(SolutionImpl::luaInit(handle.state()), testCase.registers);

        sol::object dummy = handle.state()["solution"]["dummy"];
        EXPECT_EQ(dummy.get_type() == sol::type::function, testCase.registers);
    }
}

TEST_F(SolutionLuaTest, OffersTheOperationsAndTheMarker) {
    const ChunkResult result = run(R"(
        local names = { "registerUiCallback", "unregisterUiCallback", "unregisterConfigMenu",
                        "registerConfigMenu", "registerExportConfigCallback",
                        "unregisterExportConfigCallback" }
        for _, name in ipairs(names) do
            assert(type(solution[name]) == "function", name)
            assert(sol[name] == solution[name], name)
        end
        return { solution.dummy(), solution.dummy(1, {}), sol.dummy() }
    )");
    EXPECT_EQ(result.value.toJson(), json({"", "", ""}));
}

// Argument checks

TEST_F(SolutionLuaTest, RefusesWrongArgumentsBeforeRegisteringAnything) {
    struct Case {
        const char* call;
        const char* index;
    };
    const Case cases[] = {
        {"solution.registerUiCallback('e', 'n', function() end)", "index 1"},
        {"solution.registerUiCallback(nil, 'e', 'n', function() end)", "index 1"},
        {"sol:registerUiCallback(1, 'n', function() end)", "index 2"},
        {"sol:registerUiCallback('e', 'n', 5)", "index 4"},
        {"sol:registerUiCallback('e', 'n', {})", "index 4"},
        {"sol:unregisterUiCallback('e')", "index 3"},
        {"sol:registerConfigMenu('w', 'a', 2, function() end)", "index 4"},
        {"sol:registerConfigMenu('w', 'a', 'b', 'not a function')", "index 5"},
        {"sol:registerExportConfigCallback(true)", "index 2"},
        {"solution.unregisterExportConfigCallback()", "index 1"},
        {"sol:unregisterConfigMenu(7)", "index 2"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.call);

        const ChunkResult result = script.run(testCase.call);

        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(containsText(result.error, testCase.index)) << result.error;
    }
    EXPECT_FALSE(script.ui().hasEventHandlers("e"));
    EXPECT_TRUE(script.solution().getConfigWindows().empty());
    EXPECT_FALSE(logCapture().contains(plog::debug, "export config callback"));
}

TEST_F(SolutionLuaTest, TakesCallableTablesAndIgnoresExtraArguments) {
    run(R"(
        local callable = setmetatable({}, { __call = function(_, value) return value.x * 2 end })
        sol:registerUiCallback("e", "n", callable, "extra", 42)
    )");

    EXPECT_EQ(jsonOf(uiHandler("e", "n")("e", valueOf({{"x", 21}}))), json(42));
}

// Values whose solution has gone

TEST_F(SolutionLuaTest, AValueRaisesOnceItsSolutionIsGone) {
    const std::vector<std::string> calls = {
        "gone:registerUiCallback('e', 'n', function() end)",
        "gone:unregisterUiCallback('e', 'n')",
        "gone:unregisterConfigMenu('w')",
        "gone:registerConfigMenu('w', 'a', 'b', function() end)",
        "gone:registerExportConfigCallback(function() end)",
        "gone:unregisterExportConfigCallback()",
    };
    auto gone = test::makeUnloadedSolution();
    script.setSolution("gone", gone);
    gone.reset();

    for (const auto& call : calls) {
        SCOPED_TRACE(call);
        const ChunkResult result = script.run(call);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(containsText(result.error, "solution no longer exists")) << result.error;
    }
    EXPECT_EQ(run("return solution.dummy()").value.toJson(), json(""));
}

TEST_F(SolutionLuaTest, AnInstanceHandsOutItsSolutionAsAValueThatNoticesItGoing) {
    // Made as the factory makes one, so that the object's memory goes with the last owner even
    // while weak references to it remain.
    std::shared_ptr<iface::Solution> solution =
        SolutionImpl::create(test::fixture("solution_lua", "registering"));
    ASSERT_TRUE(solution->initialize().has_value());
    const auto instance = test::makeInstance("linked");
    ASSERT_TRUE(instance->setSolution(solution).has_value());
    script.state().setInstance("inst", instance);

    const ChunkResult named = run(R"(
        kept = inst:getSolution()
        kept:registerUiCallback("e", "n", function() return "live" end)
        return inst:getSolutionName()
    )");

    EXPECT_EQ(named.value.toJson(), json("registering"));
    const auto handler = solution->uiCallback()->getEventHandlerByName("e", "n");
    ASSERT_TRUE(handler.has_value());
    EXPECT_EQ(jsonOf((*handler)("e", valueOf(1))), json("live"));

    solution.reset();

    const ChunkResult gone = script.run("kept:unregisterUiCallback('e', 'n')");
    EXPECT_FALSE(gone.ok);
    EXPECT_TRUE(containsText(gone.error, "solution no longer exists")) << gone.error;
    EXPECT_EQ(run("return { inst:getSolutionName(), inst:getSolution() == nil }").value.toJson(),
              json({"", true}));
}

TEST_F(SolutionLuaTest, ABareValueWorksWhileItsSolutionIsShared) {
    script.setBareSolution("bare", &script.solution());

    run("bare:registerUiCallback('e', 'n', function() return 'ok' end)");

    EXPECT_EQ(jsonOf(uiHandler("e", "n")("e", valueOf(nullptr))), json("ok"));
}

// UI handlers

TEST_F(SolutionLuaTest, AUiHandlerPassesOnlyTheValueAndAnswersWithTheFirstResult) {
    run(R"(
        sol:registerUiCallback("e", "n", function(...)
            received = { count = select("#", ...), value = ... }
            return { answer = received.value.x + 1 }, "dropped"
        end)
    )");

    const pKValue answer = uiHandler("e", "n")("e", valueOf({{"x", 41}}));

    EXPECT_EQ(jsonOf(answer), json({{"answer", 42}}));
    EXPECT_EQ(run("return received").value.toJson(), json({{"count", 1}, {"value", {{"x", 41}}}}));
}

TEST_F(SolutionLuaTest, AUiHandlerThatReturnsNothingAnswersNil) {
    run("sol:registerUiCallback('e', 'n', function() end)");

    const pKValue answer = uiHandler("e", "n")("e", valueOf("anything"));

    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->isUndefined());
}

TEST_F(SolutionLuaTest, AFailingUiHandlerLogsAndAnswersEmpty) {
    struct Case {
        const char* function;
        const char* reason;
    };
    const Case cases[] = {
        {"function() error('broken panel', 0) end", "broken panel"},
        {"function() error(42) end", "42"},
        {"nil", "attempt to call a nil value"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.function);
        logCapture().clear();
        script.ui().reset();
        run(std::string("sol:registerUiCallback('e', 'n', ") + testCase.function + ")");

        const pKValue answer = uiHandler("e", "n")("refresh", valueOf(1));

        EXPECT_FALSE(answer);
        EXPECT_TRUE(logCapture().contains(
            plog::error,
            std::string("Failed to run refresh callback named n. Reason: ") + testCase.reason))
            << testCase.reason;
    }
}

TEST_F(SolutionLuaTest, AUiHandlerLogsTheMessageEndingInALineFeed) {
    run("sol:registerUiCallback('e', 'n', function() error('boom', 0) end)");

    (void)uiHandler("e", "n")("e", valueOf(1));

    EXPECT_EQ(logCapture().count(plog::error, "Failed to run e callback named n. Reason: boom\n"),
              1U);
}

TEST_F(SolutionLuaTest, ATakenUiNameIsRefusedSilentlyToTheScript) {
    const ChunkResult result = run(R"(
        sol:registerUiCallback("e", "n", function() return "first" end)
        local second = sol:registerUiCallback("e", "n", function() return "second" end)
        return second == nil
    )");

    EXPECT_EQ(result.value.toJson(), json(true));
    EXPECT_EQ(jsonOf(uiHandler("e", "n")("e", valueOf(1))), json("first"));
    EXPECT_TRUE(
        logCapture().contains(plog::warning, "UI handler n already registered for event e"));
}

TEST_F(SolutionLuaTest, UnregisteringAUiHandlerRemovesIt) {
    run(R"(
        sol:registerUiCallback("e", "a", function() end)
        sol:registerUiCallback("e", "b", function() end)
        sol:unregisterUiCallback("e", "a")
    )");

    const auto handlers = script.ui().getEventHandlers("e");
    ASSERT_EQ(handlers.size(), 1U);
    EXPECT_TRUE(handlers.contains("b"));
}

// Configuration windows

TEST_F(SolutionLuaTest, AConfigWindowHandlerGetsTheThreeTexts) {
    run(R"(
        sol:registerConfigMenu("w", "Title", "Help", function(...)
            received = { ... }
            return received[1] .. received[2] .. received[3], "dropped"
        end)
    )");

    const auto window = script.solution().getConfigWindow("w");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->name, "w");
    EXPECT_EQ(window->text1, "Title");
    EXPECT_EQ(window->text2, "Help");
    EXPECT_EQ(jsonOf(window->handler("x", "y", "z")), json("xyz"));
    EXPECT_EQ(run("return received").value.toJson(), json({"x", "y", "z"}));
}

TEST_F(SolutionLuaTest, ATakenWindowNameKeepsTheFirstWindow) {
    run(R"(
        sol:registerConfigMenu("w", "first", "", function() return 1 end)
        sol:registerConfigMenu("w", "second", "", function() return 2 end)
    )");

    const auto window = script.solution().getConfigWindow("w");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->text1, "first");
    EXPECT_EQ(jsonOf(window->handler("", "", "")), json(1));
    EXPECT_TRUE(
        logCapture().contains(plog::error, "ConfigWindow handler with name w already exists!"));
}

TEST_F(SolutionLuaTest, AFailingConfigWindowHandlerLogsTwiceAndRaises) {
    run("sol:registerConfigMenu('w', 'a', 'b', function() error('bad keys', 0) end)");
    const auto window = script.solution().getConfigWindow("w");
    ASSERT_TRUE(window.has_value());

    try {
        (void)window->handler("camera", "roi", "c");
        ADD_FAILURE() << "the handler returned";
    } catch (const std::exception& raised) {
        EXPECT_TRUE(containsText(raised.what(), "bad keys")) << raised.what();
    }

    EXPECT_EQ(logCapture().count(plog::error,
                                 "Failed to run camera callback named roi. Reason: bad keys\n"),
              1U);
    EXPECT_TRUE(logCapture().contains(plog::error,
                                      "Possibly the instance json is invalid or missing keys"));
    EXPECT_EQ(run("return 1 + 1").value.toJson(), json(2));
}

TEST_F(SolutionLuaTest, UnregisteringAConfigWindowRemovesIt) {
    run(R"(
        sol:registerConfigMenu("w", "a", "b", function() end)
        sol:unregisterConfigMenu("w")
        sol:unregisterConfigMenu("w")
    )");

    EXPECT_TRUE(script.solution().getConfigWindows().empty());
    EXPECT_TRUE(
        logCapture().contains(plog::warning, "ConfigWindow handler with name w does not exist!"));
}

// The export callback

TEST_F(SolutionLuaTest, TheExportCallbackRunsTheLatestFunction) {
    run(R"(
        sol:registerExportConfigCallback(function() calls = (calls or "") .. "first " end)
        sol:registerExportConfigCallback(function() calls = (calls or "") .. "second " end)
    )");

    script.solution().getExportConfigCallback()();

    EXPECT_EQ(run("return calls").value.toJson(), json("second "));
}

TEST_F(SolutionLuaTest, AFailingExportCallbackLogsAndRaises) {
    run("sol:registerExportConfigCallback(function() error('disk full', 0) end)");

    EXPECT_THROW(script.solution().getExportConfigCallback()(), std::exception);

    EXPECT_EQ(logCapture().count(plog::error, "Failed to run onExportConfig. Reason: disk full\n"),
              1U);
    EXPECT_EQ(run("return 'still usable'").value.toJson(), json("still usable"));
}

TEST_F(SolutionLuaTest, UnregisteringTheExportCallbackLeavesTheDoNothingCallable) {
    run(R"(
        sol:unregisterExportConfigCallback()
        sol:registerExportConfigCallback(function() called = true end)
        sol:unregisterExportConfigCallback()
    )");

    script.solution().getExportConfigCallback()();

    EXPECT_EQ(run("return called == nil").value.toJson(), json(true));
}

// Closures and their Lua state

TEST_F(SolutionLuaTest, ClosuresDoNothingOnceTheirStateHasClosed) {
    run(R"(
        sol:registerUiCallback("e", "n", function() return 1 end)
        sol:registerConfigMenu("w", "a", "b", function() return 1 end)
        sol:registerExportConfigCallback(function() end)
    )");
    const auto ui = uiHandler("e", "n");
    const auto window = script.solution().getConfigWindow("w").value();
    const auto exportConfig = script.solution().getExportConfigCallback();

    script.state().close();

    EXPECT_FALSE(ui("e", valueOf(1)));
    EXPECT_FALSE(window.handler("a", "b", "c"));
    exportConfig();
    EXPECT_TRUE(logCapture().contains(plog::warning, "e callback named n"));
    EXPECT_TRUE(logCapture().contains(plog::warning, "a callback named b"));
}

TEST_F(SolutionLuaTest, ACallWaitsForTheThreadInsideTheState) {
    run("sol:registerUiCallback('e', 'n', function() return 'answered' end)");
    const auto handler = uiHandler("e", "n");
    std::promise<void> inside;
    std::atomic<bool> released{false};
    std::thread holder([&] {
        auto handle = script.state().engine().acquireState();
        inside.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        released = true;
    });
    inside.get_future().wait();

    const pKValue answer = handler("e", valueOf(1));

    EXPECT_TRUE(released);
    EXPECT_EQ(jsonOf(answer), json("answered"));
    holder.join();
}

TEST_F(SolutionLuaTest, CopyingAndReleasingNeverWaitForTheState) {
    run(R"(
        sol:registerUiCallback("e", "n", function() return 1 end)
        sol:registerConfigMenu("w", "a", "b", function() return 1 end)
    )");
    std::promise<void> inside;
    std::promise<void> leave;
    std::thread holder([&] {
        auto handle = script.state().engine().acquireState();
        inside.set_value();
        leave.get_future().wait();
    });
    inside.get_future().wait();

    auto copying = std::async(std::launch::async, [&] {
        for (int round = 0; round < 100; ++round) {
            (void)script.ui().getEventHandlers("e");
            (void)script.solution().getConfigWindows();
        }
        script.ui().unregisterHandler("e", "n");
        (void)script.solution().removeConfigWindow("w");
    });
    const bool finished = copying.wait_for(std::chrono::seconds(5)) == std::future_status::ready;

    leave.set_value();
    holder.join();
    EXPECT_TRUE(finished);
}

TEST_F(SolutionLuaTest, ClosuresMadeInACoroutineOutliveIt) {
    run(R"(
        local co = coroutine.create(function()
            sol:registerUiCallback("e", "n", function(value) return value * 3 end)
        end)
        assert(coroutine.resume(co))
        co = nil
        collectgarbage()
        collectgarbage()
        -- Reuses the memory of the coroutine's thread, so a closure anchored there would break.
        filler = {}
        for i = 1, 2000 do filler[i] = string.rep("x", 180) .. i end
    )");

    EXPECT_EQ(jsonOf(uiHandler("e", "n")("e", valueOf(5))), json(15));
}

// Through the solution script

TEST(SolutionLuaScriptTest, AReloadedScriptsClosuresReplaceTheClosedOnes) {
    test::registerSolutionUsertypeOnce();
    logCapture().clear();
    auto solution = test::makeUnloadedSolution(test::fixture("solution_lua", "registering"));
    ASSERT_TRUE(solution->initialize().has_value());

    ASSERT_TRUE(solution->runOnInitCallback().has_value());
    auto window = solution->getConfigWindow("settings");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(jsonOf(window->handler("a", "b", "c")), json("abc"));
    const auto before = solution->uiCallback()->getEventHandlerByName("refresh", "panel");
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(jsonOf((*before)("refresh", valueOf(7))), json({{"echo", 7}}));

    ASSERT_TRUE(solution->runOnInitCallback().has_value());

    EXPECT_FALSE((*before)("refresh", valueOf(7))) << "a copy kept from the closed state";
    EXPECT_TRUE(logCapture().contains(plog::warning, "refresh callback named panel"));
    const auto panel = solution->uiCallback()->getEventHandlerByName("refresh", "panel");
    ASSERT_TRUE(panel.has_value());
    EXPECT_EQ(jsonOf((*panel)("refresh", valueOf(8))), json({{"echo", 8}}));
    window = solution->getConfigWindow("settings");
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(jsonOf(window->handler("x", "y", "z")), json("xyz"));
    EXPECT_FALSE(logCapture().contains(plog::warning, "UI handler panel already registered"));
    EXPECT_FALSE(logCapture().contains(plog::error, "ConfigWindow handler with name settings"));
    EXPECT_NO_THROW(solution->getExportConfigCallback()());
}

}  // namespace
}  // namespace tavrin::qx
