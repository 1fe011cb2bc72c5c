/*
 * Runs chunks of Lua against the `instance` usertype and checks both what the script sees and what
 * reaches the C++ object. The fixture publishes an initialized instance as the global inst,
 * through a value that does not keep it alive, so a test can destroy the instance and watch later
 * calls raise. Event tests bind a Lua function, post events, drain the queue and only then look at
 * the results, because delivery happens on another thread. The state is guarded by acquireState(),
 * which run() takes by itself, so tests that acquire it directly do so in a block that ends before
 * the next run().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instance_impl.h"
#include "instance_lua_harness.h"
#include "qx/events.h"
#include "qx/iface/module.h"
#include "qx/testing.h"
#include "qx/thread.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using test::ChunkResult;
using test::ScriptState;

// Every operation of the usertype, in the order the scripts' documentation lists them.
const std::vector<std::string> kOperations = {
    "get",
    "clearLog",
    "loadConfig",
    "getName",
    "getId",
    "getSolutionName",
    "getSolution",
    "getGlobalConfig",
    "getSolutionPath",
    "getStateDict",
    "setStateDict",
    "getConfigValue",
    "getConfigValueOr",
    "getConfigValueOrCreate",
    "setConfigValue",
    "setStateValue",
    "getStateValueAndDelete",
    "stop",
    "start",
    "reset",
    "runStep",
    "getInputShapes",
    "readInputSink",
    "readOutputSink",
    "flushOutputSink",
    "writeOutputSink",
    "createWorker",
    "createEventWorker",
    "setPause",
    "sleep",
    "setDeltaTime",
    "setTimestamp",
    "getDeltaTime",
    "getFPS",
    "isRunning",
    "isPaused",
    "getThreadId",
    "setPerformanceCounterState",
    "writePerformanceCounter",
    "getAllPerformanceCounters",
    "getInstancePerformanceCounters",
    "loadProfilerPreset",
    "saveProfilerPreset",
    "setProfilerSimulationEnabled",
    "postEvent",
    "bindEvent",
    "createBuffer",
    "dummy",
};

// A module that is no instance, for which `get` must give nil and other operations must raise.
class PlainModule : public iface::Module {};

// A host object that is both a module and an instance, which `get` can see as an instance.
class ModuleInstance : public InstanceImpl, public iface::Module {
public:
    // Tests hand this object to Lua as an iface::Module pointer, so only its run-time type shows
    // that it is an instance too.
    ModuleInstance() : InstanceImpl(Uuid::randomUuid(), "both", nullptr) {}
};

// Gives -1 when the chunk raised or returned no integer, so a missing result cannot pass for a
// count of 0 or 1.
std::int64_t integerOf(const ChunkResult& result) {
    return result.value.getValueOr<std::int64_t>(-1);
}

// lua_ is declared after instance_ and so is destroyed first: the state closes while the instance
// still exists, unless a test has reset it.
class UsertypeTest : public ::testing::Test {
protected:
    void SetUp() override {
        instance_ = test::makeInstance("unit");
        ASSERT_TRUE(instance_->initialize());
        lua_.setInstance("inst", instance_);
    }

    // Runs `code` and fails the test when it raised.
    ChunkResult ok(const std::string& code) {
        // EXPECT is used because gtest's ASSERT macros cannot return from a function with a
        // result. The test therefore goes on after a raised error, with the chunk and its message
        // in the report.
        ChunkResult result = lua_.run(code);
        EXPECT_TRUE(result.ok) << code << "\n" << result.error;
        return result;
    }

    std::shared_ptr<InstanceImpl> instance_;
    ScriptState lua_;
};

TEST(UsertypeRegistration, RegistersEveryOperationOnceAndKeepsTheFirstOnASecondRun) {
    // Left without init handlers, so that the test itself makes the first registration and can
    // check its return value.
    ScriptState lua(ScriptState::Preparation::None);
    {
        // The block gives the state back before run() acquires it again.
        auto state = lua.engine().acquireState();
        EXPECT_TRUE(InstanceImpl::luaInit(state.state()));
    }
    for (const auto& name : kOperations) {
        EXPECT_TRUE(lua.run("return type(instance." + name + ") == 'function'").value ==
                    KValue(true))
            << name;
    }
    // Keeps the first registration's function in a global, to compare it with what is there after
    // the second run.
    ASSERT_TRUE(lua.run("saved = instance.getName").ok);
    {
        auto state = lua.engine().acquireState();
        EXPECT_FALSE(InstanceImpl::luaInit(state.state()));
    }
    // rawequal compares identity without metamethods, so a function that had been registered anew
    // would not pass.
    EXPECT_TRUE(lua.run("return rawequal(instance.getName, saved)").value == KValue(true));
}

TEST(UsertypeRegistration, OnlyAGlobalCarryingTheMarkerCountsAsPrepared) {
    struct Case {
        const char* global;
        bool registers;
    };
    // The marker is a `dummy` entry, found directly or through __index, and its value does not
    // matter. An empty table, a number and a string have none and are replaced. In the last case
    // the lookup itself raises, and that error must count as "no marker" instead of leaving
    // luaInit().
    const Case cases[] = {
        {"instance = { dummy = function() return 'mine' end }", false},
        {"instance = setmetatable({}, { __index = { dummy = 1 } })", false},
        {"instance = {}", true},
        {"instance = 5", true},
        {"instance = 'text'", true},
        {"instance = setmetatable({}, { __index = function() error('no') end })", true},
    };
    for (const auto& c : cases) {
        // A new state for each case, since a registration in one would serve as the marker in the
        // next.
        ScriptState lua(ScriptState::Preparation::None);
        ASSERT_TRUE(lua.run(c.global).ok) << c.global;
        bool registered = false;
        {
            auto state = lua.engine().acquireState();
            registered = InstanceImpl::luaInit(state.state());
        }
        EXPECT_EQ(registered, c.registers) << c.global;
        // When luaInit() declines, the script's own global stays in place, and that has no
        // getName. The expected answer is therefore the same flag as the return value.
        EXPECT_TRUE(lua.run("return type(instance.getName) == 'function'").value ==
                    KValue(c.registers))
            << c.global;
    }
}

TEST_F(UsertypeTest, EveryOperationIsAlsoAMethodOfInstanceValues) {
    for (const auto& name : kOperations) {
        EXPECT_TRUE(lua_.run("return type(inst." + name + ") == 'function'").value == KValue(true))
            << name;
    }
}

TEST_F(UsertypeTest, GetSeesOnlyInstancesBehindModules) {
    PlainModule plain;
    auto both = std::make_shared<ModuleInstance>();
    {
        auto state = lua_.engine().acquireState();
        // The cast makes Lua see a plain module pointer, so `get` has to find out by itself
        // whether an instance is behind it.
        state.state()["plain"] = static_cast<iface::Module*>(&plain);
        state.state()["both"] = static_cast<iface::Module*>(both.get());
    }
    ok("assert(instance.dummy() == '')");
    // Nil and no argument give nil, as does a module that is no instance. Arguments of other types
    // raise, and so does an instance value, which is not a module.
    ok("assert(instance.get(nil) == nil)");
    ok("assert(instance.get() == nil)");
    ok("assert(instance.get(plain) == nil)");
    ok("assert(instance.get(both):getName() == 'both')");
    EXPECT_FALSE(lua_.run("return instance.get(5)").ok);
    EXPECT_FALSE(lua_.run("return instance.get(inst)").ok);

    // The global both is a bare pointer, so the script drops it before the object is destroyed.
    // What `get` returned stays in kept and must not keep the object alive.
    ok("kept = instance.get(both); both = nil");
    both.reset();
    const ChunkResult gone = lua_.run("return kept:getName()");
    EXPECT_FALSE(gone.ok);
    EXPECT_NE(gone.error.find("instance no longer exists"), std::string::npos) << gone.error;
}

TEST_F(UsertypeTest, OperationsRefuseAFirstArgumentThatIsNoInstance) {
    PlainModule plain;
    {
        auto state = lua_.engine().acquireState();
        state.state()["plain"] = static_cast<iface::Module*>(&plain);
    }
    // The calls use a dot, so that the script chooses the first argument itself. Some also pass
    // valid later arguments, which must not have any effect.
    const char* calls[] = {
        "instance.getName()",
        "instance.getName(nil)",
        "instance.getName(5)",
        "instance.getName({})",
        "instance.getName(plain)",
        "instance.setConfigValue('k', 1)",
        "instance.getFPS(nil)",
        "instance.writePerformanceCounter(nil, 'n', 1)",
        "instance.setPerformanceCounterState(nil, true)",
        "instance.getAllPerformanceCounters()",
        "instance.createBuffer(nil, 1, 1, 0, 'b')",
        "instance.flushOutputSink(nil)",
        "instance.postEvent(5, 't', 'c', {})",
    };
    for (const char* call : calls) {
        const ChunkResult result = lua_.run(call);
        EXPECT_FALSE(result.ok) << call;
        // The text has to mention an instance, which shows that the first argument was refused and
        // not something else in the call.
        EXPECT_NE(result.error.find("instance"), std::string::npos) << call << ": " << result.error;
    }
    // Looks for traces of the refused calls: a stored key, a performance counter or a flush.
    const auto root = instance_->config();
    EXPECT_FALSE(root->find("k").has_value());
    EXPECT_TRUE(instance_->performance()->getPerformanceCounterStats({}).empty());
    EXPECT_EQ(instance_->outputSink()->lastFlush().count, 0U);
}

TEST_F(UsertypeTest, AValueWhoseInstanceIsGoneRaisesInsteadOfTouchingIt) {
    // Only the C++ object goes. The global inst stays in the state and now refers to nothing.
    instance_.reset();
    for (const char* call : {"inst:getName()", "inst:getAllPerformanceCounters()",
                             "inst:setConfigValue('k', 1)", "inst:stop()"}) {
        const ChunkResult result = lua_.run(call);
        EXPECT_FALSE(result.ok) << call;
        EXPECT_NE(result.error.find("instance no longer exists"), std::string::npos)
            << call << ": " << result.error;
    }
}

// The error value is the bare text, without a position, whichever way an operation is bound.
TEST_F(UsertypeTest, RefusedSelfRaisesExactlyItsText) {
    const char* operations[] = {"getName", "isRunning", "getConfigValue", "setConfigValue"};
    // The three placeholders take the operation, the further pcall arguments and the expected
    // text. The error is compared whole, so a position such as a chunk name and line in front of
    // it would fail the check.
    const std::string check = R"(
        local ok, error = pcall(instance.%s%s)
        assert(not ok and error == "%s", tostring(error))
    )";
    const auto checkOf = [&](const char* operation, const char* self, const char* text) {
        std::string code = check;
        // Each part replaces the first placeholder still left, so the order of the list matters.
        // For getName and ", 5" the call becomes pcall(instance.getName, 5).
        for (const char* part : {operation, self, text}) {
            code.replace(code.find("%s"), 2, part);
        }
        return code;
    };
    for (const char* operation : operations) {
        for (const char* self : {"", ", nil", ", 5", ", {}"}) {
            SCOPED_TRACE(std::string(operation) + self);
            ok(checkOf(operation, self, "expected an instance value as the first argument"));
        }
    }
    // From here on inst is still an instance value, but one whose instance is gone, and the text
    // has to say so instead of complaining about the type.
    instance_.reset();
    for (const char* operation : operations) {
        SCOPED_TRACE(operation);
        ok(checkOf(operation, ", inst", "instance no longer exists"));
    }
}

// A value made for an instance stops counting as one once its metatable is replaced.
TEST_F(UsertypeTest, AValueWithAReplacedMetatableIsNoInstance) {
    // The local is the same userdata as inst, so both lose their metatable. Ordinary setmetatable
    // accepts only tables, hence the debug library. The extra "k" and 1 let setConfigValue have
    // arguments that would otherwise be fine.
    ok(R"(
        local value = inst
        debug.setmetatable(value, {})
        for _, name in ipairs({"getName", "isRunning", "getConfigValue", "setConfigValue"}) do
            local ok, error = pcall(instance[name], value, "k", 1)
            assert(not ok and error == "expected an instance value as the first argument",
                   name .. ": " .. tostring(error))
        end
    )");
}

// The debug library reaches a value's link: whatever a script puts in its place, or hands to its
// finaliser, is never read as a link, and a link it empties reads as a gone instance.
TEST_F(UsertypeTest, ALinkTamperedWithThroughTheDebugLibraryIsNeverMisread) {
    // The finaliser is first called by hand on strangers and on nothing, which must leave them and
    // the real link alone. Next, strangers are put in the link's place, and the value still
    // answers with its name. Finally the real link is finalised twice: the second call must cope
    // with an emptied link, and the value then reads as gone although the C++ instance still
    // lives.
    ok(R"(
        local name = inst:getName()
        local link = debug.getuservalue(inst)
        local collect = debug.getmetatable(link).__gc
        collect(io.stdout)
        collect({})
        collect()
        for _, stranger in ipairs({io.stdout, {}, false}) do
            debug.setuservalue(inst, stranger)
            assert(inst:getName() == name)
        end
        debug.setuservalue(inst, link)
        assert(inst:getName() == name)
        collect(link)
        collect(link)
        local ok, error = pcall(inst.getName, inst)
        assert(not ok and error == "instance no longer exists", tostring(error))
    )");
}

TEST_F(UsertypeTest, PlainOperationsConvertTheirArgumentsLeniently) {
    // A numeric string is converted, while text that is no number becomes 0 instead of raising.
    ok("inst:setDeltaTime('2.5'); assert(inst:getDeltaTime() == 2.5)");
    ok("inst:setDeltaTime('many'); assert(inst:getDeltaTime() == 0)");
    ok("inst:setTimestamp(3)");
    EXPECT_DOUBLE_EQ(instance_->getTimestamp(), 3.0);
    // setPause() returns whether the flag changed. 1 counts as true and changes it; 'x' is true as
    // well, so nothing changes and the result is false.
    ok("assert(inst:setPause(1) == true); assert(inst:setPause('x') == false)");
    // A nil pause counts as false and resumes the instance, so the result is true. A missing
    // argument is also false and changes nothing more.
    ok("assert(inst:setPause(nil) == true); assert(inst:setPause() == false)");
    // loadConfig reports through its result, 0 for success and -1 for failure, and does not raise
    // even when given a table.
    ok("assert(inst:loadConfig('fixtures/usertype/missing.json') == -1)");
    ok("assert(inst:loadConfig({}) == -1)");
    ok("assert(inst:loadConfig('fixtures/instance/solution/camera.json') == 0)");
    ok("assert(inst:getThreadId() == 0)");
    // Numbers are turned into text for the three labels, and a nil label becomes empty. The third
    // argument is the value itself.
    ok("inst:writeOutputSink(1, 2.5, 'v', nil)");
    const auto record = instance_->outputSink()->readRecord();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->text1, "1");
    EXPECT_EQ(record->text2, "2.5");
    EXPECT_EQ(record->text3, "");
}

TEST_F(UsertypeTest, SleepRoundsToWholeMillisecondsAndIgnoresNonPositiveTimes) {
    // Uses the steady clock, which does not jump when the system time is set.
    const auto timed = [this](const std::string& call) {
        const auto begin = std::chrono::steady_clock::now();
        ok(call);
        return std::chrono::steady_clock::now() - begin;
    };
    // Generous for a loaded machine, yet far below what a sleep of the absolute value takes.
    EXPECT_LT(timed("inst:sleep(0); inst:sleep(-5); inst:sleep(-1500)"),
              std::chrono::milliseconds(500));
    // 2.5 ms is rounded to 3, so a result cut down to 2 could show here as too short a sleep. The
    // nil shows that sleep needs no instance.
    EXPECT_GE(timed("instance.sleep(nil, 2.5)"), std::chrono::milliseconds(3));
    EXPECT_GE(timed("inst:sleep(20)"), std::chrono::milliseconds(20));
}

TEST_F(UsertypeTest, VerifiedOperationsRefuseMismatchedArgumentsWithoutCallingThrough) {
    std::atomic<int> posted{0};
    // The empty options leave output and topic open, so an event posted for this instance would be
    // counted whatever its names.
    ASSERT_TRUE(api::events::bindEvent([&posted](pKValue, std::string) { ++posted; }, std::nullopt,
                                       instance_->getInstanceId(), std::nullopt));
    // Each call has an argument that is missing, surplus or of the wrong type. Unlike the plain
    // operations, these do not convert: '1.5' is refused where a number is needed.
    const char* calls[] = {
        "inst:writePerformanceCounter('n', '1.5')",
        "inst:writePerformanceCounter(5, 1.5)",
        "inst:setPerformanceCounterState(1)",
        "inst:setProfilerSimulationEnabled('yes')",
        "inst:saveProfilerPreset(5)",
        "inst:postEvent('topic', 'channel')",
        "inst:postEvent('topic', 5, {})",
        "inst:bindEvent('topic', 'channel', 5)",
        "inst:flushOutputSink('x')",
        "inst:flushOutputSink(true, true)",
        "inst:createBuffer('2', 2, 0, 'b')",
    };
    for (const char* call : calls) {
        EXPECT_FALSE(lua_.run(call).ok) << call;
    }
    // An event that had been posted might still be queued, so the count means something only after
    // the drain.
    ASSERT_TRUE(api::events::drain());
    EXPECT_EQ(posted.load(), 0);
    EXPECT_TRUE(instance_->performance()->getPerformanceCounterStats({}).empty());
    EXPECT_FALSE(instance_->performance()->performanceCounterState.load());
    EXPECT_FALSE(instance_->performance()->profilerSimulationEnabled.load());
    EXPECT_EQ(instance_->outputSink()->lastFlush().count, 0U);
    // The check is on the type and not on whole numbers: 2.5 is accepted as a width and rounded to
    // 3.
    ok("assert(inst:createBuffer(2.5, 2, 0, 'b'):getWidth() == 3)");
    (void)api::events::unbindEvents(std::nullopt, instance_->getInstanceId(), std::nullopt);
}

TEST_F(UsertypeTest, FlushOutputSinkDiscardsUnlessToldOtherwise) {
    ok("inst:flushOutputSink()");
    auto flush = instance_->outputSink()->lastFlush();
    EXPECT_EQ(flush.count, 1U);
    EXPECT_TRUE(flush.discard);
    // The flush has to be told which instance it is for, and that is the one behind the script's
    // value.
    EXPECT_EQ(flush.instance, instance_.get());
    ok("inst:flushOutputSink(false)");
    flush = instance_->outputSink()->lastFlush();
    EXPECT_EQ(flush.count, 2U);
    EXPECT_FALSE(flush.discard);
}

TEST_F(UsertypeTest, SinksHandValuesToAndFromScripts) {
    ok("assert(inst:readInputSink() == nil)");
    instance_->inputSink()->write("a", "b", std::make_shared<KValue>(std::string("frame")), "c");
    ok("assert(inst:readInputSink() == 'frame')");
    // A function cannot be handed to the sink. The call does not raise, but nothing is written.
    ok("inst:writeOutputSink('a', 'b', function() end, 'c')");
    EXPECT_EQ(instance_->outputSink()->size(), 0U);
    ok("inst:writeOutputSink('a', 'b', { x = 1 }, 'c'); inst:writeOutputSink('d', 'e', 5, 'f')");
    // Records come out in the order they went in, and reading removes them, so the third read
    // finds nothing and gives nil.
    ok("assert(inst:readOutputSink().x == 1); assert(inst:readOutputSink() == 5)");
    ok("assert(inst:readOutputSink() == nil)");
}

TEST_F(UsertypeTest, InstanceOperationsReachTheInstance) {
    ok("assert(inst:getId() == '" + instance_->getInstanceId().toString() + "')");
    ok("assert(inst:getName() == 'unit')");
    ok("assert(inst:getSolutionName() == '' and inst:getSolution() == nil)");
    instance_->setSolutionPath("/solutions/a");
    ok("assert(inst:getSolutionPath() == '/solutions/a')");
    instance_->setFPSLabel(5.0F);
    ok("assert(inst:getFPS() == 5)");
    // Nothing runs yet, so stop gives false, while reset succeeds on a stopped instance too.
    ok("assert(inst:stop() == false); assert(inst:reset() == true)");
    ok("assert(inst:isRunning() == false); inst:start(); assert(inst:isRunning() == true)");
    // A second start does not raise in the script, although start() in C++ reports AlreadyRunning,
    // and the instance goes on running.
    ok("inst:start(); assert(inst:isRunning() == true)");
    ok("inst:setPause(true); assert(inst:isPaused() == true)");
    // The step request is seen on the Lua workers, which exist because the fixture called
    // initialize().
    ok("inst:runStep()");
    EXPECT_TRUE(instance_->lua()->isRunningStep());
    ok("assert(inst:stop() == true); assert(inst:isRunning() == false)");
    ok("inst:clearLog()");
}

TEST_F(UsertypeTest, WorkerCreationFailuresReachTheScriptWithTheCoreMessage) {
    // Never initialized, so it has no Lua workers and worker creation fails with NotAvailable.
    const auto bare = test::makeInstance("bare");
    lua_.setInstance("bare", bare);
    for (const char* call : {"bare:createWorker('init', 'run')",
                             "bare:createEventWorker('init', 'callback', 'topic')"}) {
        const ChunkResult result = lua_.run(call);
        EXPECT_FALSE(result.ok);
        // Compared whole, so the script gets the error's own message after the prefix and no
        // position.
        EXPECT_EQ(result.error,
                  "Function call returned: " + make_error_code(QXErrc::NotAvailable).message());
    }
    // Without workers there is nothing to step, and the call passes without an error.
    ok("bare:runStep()");
    const ChunkResult failed = lua_.run("inst:createWorker('missingInit', 'missingRun')");
    EXPECT_FALSE(failed.ok);
    // With a start position of 0, rfind() matches only at the beginning, so this checks the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(failed.error.rfind("Function call returned: ", 0), 0U) << failed.error;
}

// Own script threads: the main script thread runs onStartInstance, where a start would wait
// for the calling thread and a stop would join it.
TEST(UsertypeOwnThreads, StartIsRefusedAndStopIsHandedOffOnTheMainScriptThread) {
    test::registerPluginOnce();
    auto& log = test::logCapture();
    log.clear();
    std::mutex mutex;
    std::vector<Uuid> stopRequests;
    // Records the request instead of stopping anything. The list is guarded because this test
    // reads it while the request may still be on its way from another thread.
    testing::setStopInstanceHook([&](const Uuid& id) -> expected<void> {
        std::lock_guard lock(mutex);
        stopRequests.push_back(id);
        return {};
    });
    // Removed on every exit, before the hook's captures go.
    struct RemoveHook {
        // Declared before the instance, so the instance is destroyed first and the hook is still
        // in place while that happens.
        ~RemoveHook() { testing::setStopInstanceHook({}); }
    } removeHook;
    const auto instance = test::makeInstance("own");
    ASSERT_TRUE(instance->initialize());
    ASSERT_TRUE(instance->loadLuaScript(test::fixture("usertype", "own_threads.lua")));
    // The start as a whole succeeds even though the script's own call to start was ignored with a
    // warning.
    ASSERT_TRUE(instance->start());
    EXPECT_TRUE(log.contains(plog::warning, "Ignoring start of instance own"));
    // The stop is handed off, so the request may arrive after start() has returned.
    EXPECT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(mutex);
        return !stopRequests.empty();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(stopRequests.front(), instance->getInstanceId());
    }
    // Returns true only if the instance was still running, which shows that the script's stop
    // merely passed on a request.
    EXPECT_TRUE(instance->stop());
    const auto state = instance->state();
    const auto stopResult = state->find("stopResult");
    // Read after the stop, when the script has stored its result. The script was told true
    // although the stop was only handed on.
    ASSERT_TRUE(stopResult.has_value());
    EXPECT_TRUE(**stopResult == KValue(true));
    EXPECT_TRUE(test::waitUntil([] { return api::thread::detachedThreadCount.load() == 0; }));
}

class BoundEventTest : public UsertypeTest {
protected:
    // Posts from C++ on the fixed output "chan", which lets a test send a null value or a topic
    // the script did not bind.
    expected<void> post(pKValue value, const std::string& topic) {
        return api::events::postEvent(std::move(value), "chan", instance_->getInstanceId(), topic);
    }
};

// Wraps each delivery in a table, because a nil value stored directly would leave the list without
// an entry to count.
TEST_F(BoundEventTest, DeliversValueAndTopicAndNilForEventsWithoutValue) {
    ok(R"(
        received = {}
        inst:bindEvent("ping", "chan", function(value, text)
            received[#received + 1] = { value = value, text = text }
        end)
        inst:postEvent("ping", "chan", { n = 1 })
    )");
    // A null pointer and an undefined value are two ways to post an event without a value, and
    // both reach the function as nil.
    ASSERT_TRUE(post(nullptr, "ping"));
    ASSERT_TRUE(post(std::make_shared<KValue>(), "ping"));
    // Has the right output but another topic, so it must not arrive: four events are posted and
    // three are received.
    ASSERT_TRUE(post(std::make_shared<KValue>(std::string("other")), "other"));
    ASSERT_TRUE(api::events::drain());
    ok(R"(
        assert(#received == 3, #received)
        assert(received[1].value.n == 1 and received[1].text == "ping")
        assert(received[2].value == nil and received[2].text == "ping")
        assert(received[3].value == nil and received[3].text == "ping")
    )");
}

TEST_F(BoundEventTest, ARaisingFunctionIsLoggedAndLaterEventsStillArrive) {
    auto& log = test::logCapture();
    log.clear();
    ok(R"(
        hits = 0
        inst:bindEvent("ping", "chan", function(value)
            if value.fail then error("bound function failed") end
            hits = hits + 1
        end)
    )");
    // The first value sets fail and makes the function raise before it counts. The second is an
    // empty map, where fail is nil, so hits ends at 1.
    ASSERT_TRUE(post(
        std::make_shared<KValue>(KValue::Map{{"fail", std::make_shared<KValue>(true)}}), "ping"));
    ASSERT_TRUE(post(std::make_shared<KValue>(KValue::Map{}), "ping"));
    ASSERT_TRUE(api::events::drain());
    EXPECT_TRUE(log.contains(plog::error, "bound function failed"));
    EXPECT_EQ(integerOf(lua_.run("return hits")), 1);
}

TEST_F(BoundEventTest, ADeliveryWaitsWhileAnotherThreadIsInsideTheState) {
    ok("hits = 0; inst:bindEvent('ping', 'chan', function() hits = hits + 1 end)");
    {
        // Holds the state on this thread while the event is posted, so the delivery has to wait
        // for the block to end.
        auto state = lua_.engine().acquireState();
        ASSERT_TRUE(post(std::make_shared<KValue>(1), "ping"));
        // Gives a delivery that ignored the lock time to show itself. A slow machine cannot make
        // the check fail wrongly.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Reads the global through the state already held instead of calling run(), which would
        // acquire it again.
        EXPECT_EQ(state.state()["hits"].get<int>(), 0);
    }
    // Must stand outside the block: with the state still held, the drain would wait for a delivery
    // that waits for this thread.
    ASSERT_TRUE(api::events::drain());
    EXPECT_EQ(integerOf(lua_.run("return hits")), 1);
}

TEST_F(BoundEventTest, AFunctionBoundInsideACollectedCoroutineStillRuns) {
    // The weak table does not keep the coroutine alive but shows when it has been collected. The
    // local co ends with the chunk, so the collection runs in a separate one.
    ok(R"(
        hits = 0
        threads = setmetatable({}, { __mode = "v" })
        local co = coroutine.create(function()
            inst:bindEvent("ping", "chan", function() hits = hits + 1 end)
        end)
        threads[1] = co
        assert(coroutine.resume(co))
    )");
    ok("collectgarbage(); collectgarbage(); assert(threads[1] == nil, 'the coroutine lives')");
    // The function was bound on a coroutine that no longer exists, so the delivery must not depend
    // on that coroutine's own Lua stack.
    ASSERT_TRUE(post(std::make_shared<KValue>(1), "ping"));
    ASSERT_TRUE(api::events::drain());
    EXPECT_EQ(integerOf(lua_.run("return hits")), 1);
}

TEST_F(BoundEventTest, RemovingTheBindingReleasesTheFunctionInItsLiveState) {
    // The function holds the sentinel, whose finaliser sets the flag. As long as the binding keeps
    // the function, two full collections must not reach it.
    ok(R"(
        collected = false
        do
            local sentinel = setmetatable({}, { __gc = function() collected = true end })
            inst:bindEvent("ping", "chan", function() return sentinel end)
        end
        collectgarbage()
        collectgarbage()
        assert(not collected)
    )");
    // Reset removes the event bindings. The state is still open, so the reference to the function
    // must be given up there for the next collection to take both.
    ASSERT_TRUE(instance_->reset());
    ok("collectgarbage(); collectgarbage(); assert(collected)");
}

TEST_F(BoundEventTest, AFunctionWhoseStateHasClosedDoesNothing) {
    ok("inst:bindEvent('ping', 'chan', function() error('must not run') end)");
    auto& log = test::logCapture();
    log.clear();
    // Closes the state while the binding is still registered, so the event below finds a binding
    // whose function is gone.
    lua_.close();
    ASSERT_TRUE(post(std::make_shared<KValue>(1), "ping"));
    ASSERT_TRUE(api::events::drain());
    // A raising function would be logged, so the missing record shows that it did not run.
    EXPECT_FALSE(log.contains(plog::error, "must not run"));
    // Removing the binding now has to cope with a function whose state is already closed.
    EXPECT_TRUE(instance_->reset());
}

TEST(UsertypeWorkerEvents, AFunctionBoundByAWorkerThatHasEndedDoesNothing) {
    test::registerPluginOnce();
    const auto instance = test::makeInstance("worker-events");
    ASSERT_TRUE(instance->initialize());
    ASSERT_TRUE(instance->loadLuaScript(test::fixture("usertype", "worker_binding.lua")));
    ASSERT_TRUE(instance->start());
    // Reads the count that the script keeps in the instance's state tree, under a read lock
    // because a script thread may write there. A missing entry counts as 0.
    const auto hits = [&] {
        const auto root = instance->state();
        const auto lock = root->getReadLock();
        const auto node = root->find("hits");
        return node ? (*node)->getValueOr<std::int64_t>(0) : 0;
    };
    const auto post = [&] {
        ASSERT_TRUE(api::events::postEvent(std::make_shared<KValue>(1), "chan",
                                           instance->getInstanceId(), "ping"));
        ASSERT_TRUE(api::events::drain());
    };
    // Posted while the worker still runs, to prove that the binding works. Without this, an
    // unchanged count after the stop would show nothing.
    post();
    EXPECT_EQ(hits(), 1);
    EXPECT_TRUE(instance->stop());
    // The post itself still succeeds after the worker has ended, but the count has to stay at 1.
    post();
    EXPECT_EQ(hits(), 1);
}

}  // namespace
}  // namespace tavrin::qx
