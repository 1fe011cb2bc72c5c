/*
 * Drives script engines made by the factory from fixture scripts: loading, calls, errors,
 * interrupts, locking and teardown. Work on the Lua state goes through a handle that holds the
 * state's lock, and the thread holding it may enter again. A StateGuard, found from a lua_State,
 * carries that lock and the interrupt and can outlive the engine. Tests with several threads order
 * them through promises and release the waiting side before joining, so a failed expectation ends
 * as a failure and not as a hang.
 */
#include "qx/iface/script_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sol/sol.hpp>

#include "lua_test_support.h"
#include "qx/factory.h"

namespace tavrin::qx {
namespace {

using namespace std::chrono_literals;
using EngineFactory = api::factory::Factory<iface::ScriptEngine, const std::string&, bool>;

pKValue value(auto v) {
    return std::make_shared<KValue>(v);
}

// By default a script that fails to load still yields an engine, which then fails validate. The
// three cases are a missing file, a syntax error and an error while the script body runs.
TEST(ScriptEngineTest, ScriptThatCannotBeLoadedGivesAnEngineThatDoesNotValidate) {
    struct Case {
        const char* fixture;
        std::vector<std::string_view> logged;
    };
    const Case cases[] = {
        {"no_such_script.lua", {"no_such_script.lua", "cannot open"}},
        {"syntax_error.lua", {"syntax_error.lua:3:"}},
        {"runtime_error.lua", {"runtime_error.lua:4:", "exploded while loading"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        test::coreLog().clear();
        auto engine = test::makeEngine(c.fixture);
        ASSERT_NE(engine, nullptr);
        EXPECT_FALSE(engine->validate());
        // All fragments of a case must be in one record, so the file position and the message have
        // to be logged together.
        EXPECT_TRUE(test::coreLog().contains(plog::error, c.logged));
        EXPECT_TRUE(test::coreLog().contains(plog::error, {test::luaFixture(c.fixture)}));
    }
}

// The last factory argument turns a load failure into a failed creation; a good script still gets
// its engine with it set.
TEST(ScriptEngineTest, FailOnLoadErrorGivesNoEngineForAFailingScript) {
    EXPECT_FALSE(EngineFactory::create("DEFAULT", test::luaFixture("syntax_error.lua"), true));
    EXPECT_TRUE(EngineFactory::create("DEFAULT", test::luaFixture("script.lua"), true));
}

TEST(ScriptEngineTest, LoadsTheScriptWithTheStandardLibrariesAndItsFolderOnTheSearchPath) {
    auto engine = test::makeEngine("script.lua");
    ASSERT_TRUE(engine->validate());
    auto state = engine->acquireState();
    EXPECT_EQ(state->get<int>("moduleValue"), 42);
    EXPECT_EQ(test::runLua(state->lua_state(), "assert(string.format and math.type and os.time)"),
              "");
}

TEST(ScriptEngineTest, EachEngineHasAStateOfItsOwn) {
    auto first = test::makeEngine("script.lua");
    auto second = test::makeEngine("script.lua");
    ASSERT_TRUE(first->callFunction({}, "bump", true, "Global", "", 0));
    auto count = second->callFunction({}, "bump", true, "Global", "", 0);
    ASSERT_TRUE(count);
    ASSERT_EQ(count->size(), 1u);
    // The first engine has already bumped its own count, so a shared state would show here as a
    // higher number than 1.
    EXPECT_EQ(count->front()->getValueOr(0), 1);
}

// A result count of 0 returns everything the function gives, and a positive count is an upper
// limit: echo of 1, 2, 3 with 2 asked returns 1, 2. The table name "Global" stands for the
// globals; another name is looked up as a global table. A null argument arrives as nil and comes
// back as an empty KValue.
TEST(ScriptEngineTest, CallFunctionResults) {
    struct Case {
        const char* what;
        std::vector<pKValue> args;
        std::string name;
        std::string table;
        int results;
        std::vector<KValue> expected;
    };
    const Case cases[] = {
        {"a global", {value(2), value(3)}, "add", "Global", 0, {KValue(5)}},
        {"every result",
         {value("a"), value(true), value(2.5)},
         "echo",
         "Global",
         0,
         {KValue("a"), KValue(true), KValue(2.5)}},
        {"at most the asked number",
         {value(1), value(2), value(3)},
         "echo",
         "Global",
         2,
         {KValue(1), KValue(2)}},
        {"a null argument passes nil", {nullptr}, "echo", "Global", 0, {KValue()}},
        {"a function of a global table", {value(21)}, "twice", "helpers", 0, {KValue(42)}},
    };
    auto engine = test::makeEngine("script.lua");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto results = engine->callFunction(c.args, c.name, true, c.table, "", c.results);
        ASSERT_TRUE(results) << results.error().message();
        // Asserted, not merely expected, because the loop below indexes the results by the
        // expected size.
        ASSERT_EQ(results->size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            // Dereferenced down to the KValue, so values are compared and not pointers.
            EXPECT_EQ(*(*results)[i], c.expected[i]) << i;
        }
    }
}

// Covers a missing global, a missing field of an existing table and a missing table. All three
// count as the function not being found: an empty success when it is optional, NotFound when it is
// required.
TEST(ScriptEngineTest, MissingFunctionIsSuccessUnlessRequired) {
    auto engine = test::makeEngine("script.lua");
    for (const auto& [name, table] :
         {std::pair{"absent", "Global"}, {"absent", "helpers"}, {"twice", "noSuchTable"}}) {
        SCOPED_TRACE(std::string(table) + "." + name);
        auto optional = engine->callFunction({}, name, false, table, "", 0);
        ASSERT_TRUE(optional);
        EXPECT_TRUE(optional->empty());
        auto required = engine->callFunction({}, name, true, table, "", 0);
        ASSERT_FALSE(required);
        EXPECT_EQ(required.error(), QXErrc::NotFound);
    }
}

// The optional flag excuses only a function that isn't there. One that exists and raises is still
// a failure, and so is a global of that name that can't be called.
TEST(ScriptEngineTest, FailingCallIsLoggedWithItsContextAndLeavesTheStateUsable) {
    auto engine = test::makeEngine("script.lua");
    test::coreLog().clear();
    auto failed = engine->callFunction({}, "fail", false, "Global", "starting", 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), QXErrc::OperationFailed);
    // One record must carry the function's name, the caller's context text, the script position,
    // the message and the traceback.
    EXPECT_TRUE(test::coreLog().contains(
        plog::error, {"fail", "starting", "script.lua:", "deliberate failure", "traceback"}));

    auto notAFunction = engine->callFunction({}, "counter", false, "Global", "", 0);
    ASSERT_FALSE(notAFunction);
    EXPECT_EQ(notAFunction.error(), QXErrc::OperationFailed);

    auto state = engine->acquireState();
    // The two failures above must not leave their error values or arguments on the stack.
    EXPECT_EQ(lua_gettop(state->lua_state()), 0);
    EXPECT_TRUE(engine->callFunction({value(1), value(1)}, "add", true, "Global", "", 0));
}

TEST(ScriptEngineTest, ErrorRaisedOutsideAProtectedCallBecomesAnException) {
    auto engine = test::makeEngine("script.lua");
    auto state = engine->acquireState();
    lua_State* L = state->lua_state();
    // More raises than Lua allows nested C calls: none of them may leave anything behind.
    for (int raise = 0; raise < 250; ++raise) {
        // A stray value under each raise, so the zero stack height checked below shows that the
        // recovery clears the stack and not just the error message.
        lua_pushinteger(L, raise);
        try {
            // No protected call surrounds this, so Lua would normally panic and abort the process;
            // with an engine's state the raise has to arrive as a C++ exception holding the
            // message.
            luaL_error(L, "raised with nothing to catch it");
            FAIL() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find("raised with nothing to catch it"),
                      std::string::npos);
        }
        ASSERT_EQ(lua_gettop(L), 0);
    }
    // A normal call must still work after all the raises, which it could not if each had left one
    // nested C call counted.
    auto sum = engine->callFunction({value(2), value(2)}, "add", true, "Global", "", 0);
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->front()->getValueOr(0), 4);
}

// An interrupt has a start time and from then on ends whatever Lua code runs. The three runaways
// are a plain loop, a loop that catches the error with pcall and carries on, and a loop that keeps
// making new coroutines; one raise in the main thread alone would not stop the last two.
TEST(ScriptEngineTest, DueInterruptEndsLuaCodeInEveryThreadOfTheStateUntilCancelled) {
    const char* runaways[] = {
        "while true do end",
        "while true do pcall(function() while true do end end) end",
        "while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
    };
    const char* bounded = "local n = 0 for i = 1, 1000000 do n = n + i end";
    for (const char* runaway : runaways) {
        SCOPED_TRACE(runaway);
        auto engine = test::makeEngine("script.lua");
        auto state = engine->acquireState();
        lua_State* L = state->lua_state();
        const auto guard = iface::ScriptEngine::guardOf(L);
        ASSERT_NE(guard, nullptr);

        // An interrupt an hour ahead is armed but not due, so a million-step loop runs to its end.
        guard->interruptFrom(std::chrono::steady_clock::now() + 1h);
        EXPECT_EQ(test::runLua(L, bounded), "");
        guard->interruptFrom(std::chrono::steady_clock::now());
        // The chunk never ends by itself, so returning at all proves the interrupt. The error text
        // is compared whole, so it must come without a script position in front.
        EXPECT_EQ(test::runLua(L, runaway), "instance is stopping");
        // Without the cancel, the interrupt would stay due and end the bounded loop too.
        guard->cancelInterrupt();
        EXPECT_EQ(test::runLua(L, bounded), "");
    }
}

TEST(ScriptEngineTest, StateHandleHoldsTheLockUntilItDies) {
    auto engine = test::makeEngine("script.lua");
    // Tries from a thread of its own because the holder could simply enter again. The get waits
    // for the attempt, and the handle it may obtain dies inside the lambda, so nothing stays
    // locked afterwards.
    auto otherThreadGetsIt = [&engine] {
        return std::async(std::launch::async,
                          [&engine] { return engine->tryAcquireState(10ms).has_value(); })
            .get();
    };
    {
        auto held = engine->acquireState();
        EXPECT_FALSE(otherThreadGetsIt());
        // The same thread may enter again, directly or through a call.
        EXPECT_TRUE(engine->tryAcquireState(0ms).has_value());
        EXPECT_TRUE(engine->callFunction({}, "bump", true, "Global", "", 0));
        // Moving the handle carries the lock along; the check after it shows that the lock was not
        // released on the way.
        auto moved = std::move(held);
        EXPECT_FALSE(otherThreadGetsIt());
    }
    EXPECT_TRUE(otherThreadGetsIt());
}

// The guard is shared between the engine and whoever asks for it. It stays usable as an object
// after the engine is gone, but then reports itself closed and hands out locks that own nothing,
// so callers must check owns_lock before touching the state.
TEST(ScriptEngineTest, GuardIsFoundFromAnyThreadOfTheStateAndOutlivesItClosed) {
    auto engine = test::makeEngine("script.lua");
    std::weak_ptr<iface::ScriptEngine::StateGuard> token;
    std::shared_ptr<iface::ScriptEngine::StateGuard> kept;
    {
        auto state = engine->acquireState();
        lua_State* L = state->lua_state();
        token = iface::ScriptEngine::guardOf(L);
        ASSERT_FALSE(token.expired());
        lua_State* coroutine = lua_newthread(L);
        // A coroutine has a lua_State of its own, yet it must lead to the same guard as the main
        // thread.
        EXPECT_EQ(iface::ScriptEngine::guardOf(coroutine), token.lock());
        lua_pop(L, 1);
        kept = token.lock();
    }
    EXPECT_TRUE(kept->isOpen());
    // The lock is a temporary and is released at the end of the statement, so nothing is held when
    // the engine is dropped.
    EXPECT_TRUE(kept->enter().owns_lock());

    engine.reset();
    EXPECT_FALSE(kept->isOpen());
    EXPECT_FALSE(kept->enter().owns_lock());
    EXPECT_FALSE(kept->tryEnter(1ms).owns_lock());
    // The kept pointer was the last owner, so the weak token expires; the engine left no other
    // reference behind.
    kept.reset();
    EXPECT_TRUE(token.expired());

    // A state that no engine made has no guard, and asking with a null state gives null as well.
    test::PlainLuaState plain;
    EXPECT_EQ(iface::ScriptEngine::guardOf(plain.get()), nullptr);
    EXPECT_EQ(iface::ScriptEngine::guardOf(nullptr), nullptr);
}

TEST(ScriptEngineTest, ClosingTheStateRunsGarbageCollectorMetamethods) {
    auto engine = test::makeEngine("script.lua");
    bool closed = false;
    {
        auto state = engine->acquireState();
        state->set_function("noteClosed", [&closed] { closed = true; });
        // The global keeps the table reachable, so its __gc can't run before the state itself is
        // closed. It calls back into C++, so the captured flag must outlive the engine.
        ASSERT_EQ(test::runLua(state->lua_state(),
                               "keeper = setmetatable({}, { __gc = function() noteClosed() end })"),
                  "");
    }
    engine.reset();
    EXPECT_TRUE(closed);
}

// The thread inside may be waiting for the one that drops the engine (a delivery stopping the
// instance whose worker owns it), so dropping it must not wait; the state closes once that
// thread lets go.
TEST(ScriptEngineTest, DroppingAnEngineWhileAnotherThreadIsInsideItsStateDoesNotWaitForIt) {
    auto engine = test::makeEngine("script.lua");
    bool closed = false;
    std::shared_ptr<iface::ScriptEngine::StateGuard> guard;
    {
        auto state = engine->acquireState();
        state->set_function("noteClosed", [&closed] { closed = true; });
        ASSERT_EQ(test::runLua(state->lua_state(),
                               "keeper = setmetatable({}, { __gc = function() noteClosed() end })"),
                  "");
        guard = iface::ScriptEngine::guardOf(state->lua_state());
    }
    // The handle is a temporary, so the lock is free again after this line and only the raw
    // pointer stays, for use by the visitor once it has entered.
    lua_State* L = engine->acquireState()->lua_state();
    std::promise<void> inside;
    std::promise<void> dropped;
    // The guard is moved in, so this thread ends up as its last owner once the engine is gone;
    // mutable lets the lambda reset it.
    auto visitor = std::async(std::launch::async, [&, guard = std::move(guard)]() mutable {
        {
            const auto lock = guard->enter();
            inside.set_value();
            dropped.get_future().wait();
            // Dropping the engine closes the guard to newcomers at once, although the state itself
            // stays intact for the thread already inside.
            EXPECT_FALSE(guard->isOpen());
            EXPECT_EQ(test::runLua(L, "assert(keeper)"), "") << "the state is still whole";
        }
        // Leaving the lock does not close the state. It closes with the last reference to the
        // guard, here on the visitor's own thread.
        EXPECT_FALSE(closed);
        guard.reset();
        EXPECT_TRUE(closed);
    });
    inside.get_future().wait();
    // Done on a third thread so that a drop that does wait shows up as a timeout after 5 seconds.
    // The visitor is then released in either case, which lets both threads finish before the
    // result is checked.
    auto dropper = std::async(std::launch::async, [&engine] { engine.reset(); });
    const bool droppedWithoutWaiting = dropper.wait_for(5s) == std::future_status::ready;
    dropped.set_value();
    dropper.get();
    visitor.get();
    EXPECT_TRUE(droppedWithoutWaiting);
}

// One thread keeps the state locked while another sends the start and step notifications. These
// must finish within the 2 seconds even so, which shows that they don't wait for the Lua state.
TEST(ScriptEngineTest, NotificationsNeedNoLock) {
    auto engine = test::makeEngine("script.lua");
    EXPECT_FALSE(engine->isStarted());
    std::promise<void> held;
    std::promise<void> release;
    auto holder = std::async(std::launch::async, [&] {
        auto state = engine->acquireState();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    auto notifier = std::async(std::launch::async, [&engine] {
        engine->notifyStarted(true);
        engine->afterStep();
        engine->afterStep();
    });
    const bool finishedWhileHeld = notifier.wait_for(2s) == std::future_status::ready;
    // Released before the joins, so that a notifier that did wait for the lock can still finish.
    release.set_value();
    holder.get();
    notifier.get();
    EXPECT_TRUE(finishedWhileHeld);
    EXPECT_TRUE(engine->isStarted());
    EXPECT_EQ(engine->stepCount(), 2u);
}

}  // namespace
}  // namespace tavrin::qx
