/*
 * Runs small Lua chunks against an instance bound as the global `inst`, then checks from C++ what
 * they did to its configuration tree, state tree, counters and buffers. The fixture makes a new
 * instance and script state for a test, so keys such as 'a' or 'k' can be reused without clashing.
 * Table-driven cases assert results inside the chunk and then compare tree nodes under a read
 * lock. Separate tests cover refused writes, the order of conversion and locking, buffer
 * collection, performance counters and presets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "instance_impl.h"
#include "instance_lua_harness.h"
#include "qx/lua_convert.h"
#include "qx/testing.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using test::ChunkResult;
using test::ScriptState;

enum class Tree { Config, State };
// Missing means the lookup finds no node, Cleared means the node exists but equals a
// default-constructed KValue, and Holds means it equals the parsed `json` text. Lua sees nil for
// both of the first two when it reads with getConfigValue, so they can be told apart only from
// C++.
enum class Node { Missing, Cleared, Holds };

// What one key of one tree must look like after a case ran.
struct NodeCheck {
    Tree tree;
    const char* key;
    Node node;
    // Read only for Holds; entries for Missing and Cleared leave it out.
    const char* json = "null";
};

// A chunk that checks the operations' results itself, and the trees it must leave behind.
struct TreeCase {
    const char* name;
    const char* code;
    std::vector<NodeCheck> checks;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of TreeCase. A failing case is then reported by its name.
void PrintTo(const TreeCase& treeCase, std::ostream* out) {
    *out << treeCase.name;
}

// The chunk proves what Lua gets back and `checks` proves what remains in the trees. Both are
// needed: getConfigValueOr('a', 7) and getConfigValueOrCreate('a', 7) would both return 7 for a
// missing key, yet only the second leaves a node.
const TreeCase kTreeCases[] = {
    {"getConfigValue of a missing key is nil and creates nothing",
     "assert(inst:getConfigValue('a/b') == nil)",
     {{Tree::Config, "a/b", Node::Missing}}},
    {"getConfigValueOr of a missing key gives the default, or nil without one",
     "assert(inst:getConfigValueOr('a', 7) == 7); assert(inst:getConfigValueOr('a') == nil)",
     {{Tree::Config, "a", Node::Missing}}},
    {"getConfigValueOr of an existing key gives the stored value",
     "inst:setConfigValue('a', 'x'); assert(inst:getConfigValueOr('a', 7) == 'x')",
     {{Tree::Config, "a", Node::Holds, R"("x")"}}},
    {"getConfigValueOrCreate returns the very default, then the stored conversion",
     R"(
        local default = { size = 3 }
        assert(rawequal(inst:getConfigValueOrCreate("opt", default), default))
        local again = inst:getConfigValueOrCreate("opt", { size = 9 })
        assert(not rawequal(again, default) and again.size == 3)
     )",
     {{Tree::Config, "opt", Node::Holds, R"({"size": 3})"}}},
    {"getConfigValueOrCreate with nil leaves a cleared node",
     "assert(inst:getConfigValueOrCreate('opt', nil) == nil)",
     {{Tree::Config, "opt", Node::Cleared}}},
    {"setConfigValue with nil clears the node and keeps the key",
     "assert(inst:setConfigValue('k', 5) == true); assert(inst:setConfigValue('k', nil) == true)",
     {{Tree::Config, "k", Node::Cleared}}},
    {"setStateValue writes the state tree only",
     "assert(inst:setStateValue('s/t', { 1, 2 }) == true)",
     {{Tree::State, "s/t", Node::Holds, "[1, 2]"}, {Tree::Config, "s", Node::Missing}}},
    {"setStateValue with nil clears the node and keeps the key",
     "inst:setStateValue('k', 'v'); assert(inst:setStateValue('k') == true)",
     {{Tree::State, "k", Node::Cleared}}},
    {"setStateDict writes the configuration tree, which getStateDict does not read",
     R"(
        assert(inst:setStateDict("d", 4) == true)
        assert(inst:getStateDict("d") == nil)
        assert(inst:getConfigValue("d") == 4)
     )",
     {{Tree::Config, "d", Node::Holds, "4"}, {Tree::State, "d", Node::Cleared}}},
    {"setStateDict stores the conversion of nil",
     "inst:setConfigValue('d', 1); assert(inst:setStateDict('d', nil) == true)",
     {{Tree::Config, "d", Node::Cleared}}},
    {"getStateValueAndDelete hands the value over once and clears the node",
     R"(
        inst:setStateValue("v", { x = 1 })
        assert(inst:getStateValueAndDelete("v").x == 1)
        assert(inst:getStateValueAndDelete("v") == nil)
     )",
     {{Tree::State, "v", Node::Cleared}}},
    {"getStateValueAndDelete of a missing key creates nothing",
     "assert(inst:getStateValueAndDelete('none') == nil)",
     {{Tree::State, "none", Node::Missing}}},
    {"the reading operations that create make missing nodes",
     R"(
        assert(inst:getStateDict("sd") == nil)
        assert(inst:getInputShapes("shapes") == nil)
        assert(inst:getGlobalConfig() == nil)
        assert(inst:getConfigValue("shapes") == nil)
     )",
     {{Tree::State, "sd", Node::Cleared},
      {Tree::Config, "shapes", Node::Cleared},
      {Tree::Config, "Global/config", Node::Cleared}}},
    {"the reading operations that create return existing nodes unchanged",
     R"(
        inst:setConfigValue("Global/config", { a = 1 })
        inst:setConfigValue("shapes", { 3, 4 })
        inst:setStateValue("sd", "s")
        assert(inst:getGlobalConfig().a == 1)
        assert(inst:getInputShapes("shapes")[2] == 4)
        assert(inst:getStateDict("sd") == "s")
     )",
     {{Tree::Config, "Global/config", Node::Holds, R"({"a": 1})"},
      {Tree::State, "sd", Node::Holds, R"("s")"}}},
    {"scalars keep their Lua type through setConfigValue and getConfigValue",
     R"(
        local values = { true, false, 42, -7, 2.0, 0.5, "", "a\0b" }
        for i, value in ipairs(values) do
            assert(inst:setConfigValue("v/" .. i, value) == true)
            local read = inst:getConfigValue("v/" .. i)
            assert(read == value and math.type(read) == math.type(value), i)
        end
        inst:setConfigValue("v/2", nil)
        inst:setConfigValue("v/3")
        assert(inst:getConfigValue("v/2") == nil and inst:getConfigValue("v/3") == nil)
     )",
     {{Tree::Config, "v/1", Node::Holds, "true"},
      {Tree::Config, "v/2", Node::Cleared},
      {Tree::Config, "v/3", Node::Cleared},
      {Tree::Config, "v/5", Node::Holds, "2.0"}}},
    {"a number key is read as its text",
     "inst:setConfigValue(5, 'five'); assert(inst:getConfigValue('5') == 'five')",
     {{Tree::Config, "5", Node::Holds, R"("five")"}}},
    {"a path blocked by a scalar gives nil and changes nothing",
     R"(
        inst:setConfigValue("s", 1)
        assert(inst:getInputShapes("s/x") == nil)
        assert(inst:getConfigValueOrCreate("s/x", 2) == 2)
        assert(inst:setConfigValue("s/x", 3) == true)
     )",
     {{Tree::Config, "s", Node::Holds, "1"}}},
};

// Members are destroyed in reverse order, so the script state goes away before the fixture drops
// its own pointer to the instance.
class InstanceValuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        instance_ = test::makeInstance("values");
        lua_.setInstance("inst", instance_);
    }

    // Uses a non-fatal expectation because it must return a value, so the caller carries on after
    // a failed chunk. The source is printed with the error, since many chunks come from tables or
    // are built from pieces.
    ChunkResult ok(const std::string& code) {
        ChunkResult result = lua_.run(code);
        EXPECT_TRUE(result.ok) << code << "\n" << result.error;
        return result;
    }

    // Holds the read lock until the comparison and the failure message are done, because both read
    // the node in place. Callers must not hold a write lock on the same tree.
    void expectNode(const NodeCheck& check) {
        const auto root = check.tree == Tree::Config ? instance_->config() : instance_->state();
        const auto lock = root->getReadLock();
        const auto found = root->find(check.key);
        // Handled first because a missing node leaves nothing to dereference below.
        if (check.node == Node::Missing) {
            EXPECT_FALSE(found.has_value()) << check.key;
            return;
        }
        // The lookup gives an optional around a pointer, and both layers must be set before
        // `**found`. The fatal form returns from this helper only, so the remaining checks of the
        // caller still run.
        ASSERT_TRUE(found.has_value() && *found) << check.key;
        // For example, "[1, 2]" is parsed as JSON and converted to a KValue before comparing,
        // while "2.0" is parsed as a floating-point number, not as an integer.
        const KValue expected = check.node == Node::Cleared
                                    ? KValue()
                                    : KValue::fromJson(nlohmann::json::parse(check.json));
        EXPECT_TRUE(**found == expected) << check.key << " holds " << (*found)->toJson().dump();
    }

    std::shared_ptr<InstanceImpl> instance_;
    ScriptState lua_;
};

class TreeOperationTest : public InstanceValuesTest,
                          public ::testing::WithParamInterface<TreeCase> {};

// A failed chunk does not end the test, so the tree checks run as well and show how far the chunk
// got.
TEST_P(TreeOperationTest, LeavesTheTreesAsExpected) {
    ok(GetParam().code);
    for (const auto& check : GetParam().checks) {
        expectNode(check);
    }
}

// Tests are named by index, starting at Case0, because the descriptive names contain spaces and
// slashes, which GoogleTest does not accept in test names.
INSTANTIATE_TEST_SUITE_P(Trees, TreeOperationTest, ::testing::ValuesIn(kTreeCases),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Lua code that makes `bomb`: tables shared along 2^20 paths, which would convert into a
// million leaves.
constexpr const char* kBomb = "local bomb = {} for i = 1, 20 do bomb = { bomb, bomb } end ";

// A refused call has to raise a Lua error and leave no trace, not even the parent nodes of a long
// path that turned out to be too deep.
TEST_F(InstanceValuesTest, RefusedWritesRaiseAndLeaveBothTreesAsTheyWere) {
    // One known key per tree makes the later comparison of the whole root meaningful: a stray node
    // or a lost value would both change it.
    ok("inst:setConfigValue('keep', 1); inst:setStateValue('keep', 2)");
    // The two limits are searched for as numbers in the error text, so the cases follow the
    // constants when those change.
    const std::string nodes = std::to_string(api::lua::kMaxTreeValueNodes);
    const std::string levels = std::to_string(kMaxTreeDepth);
    struct Case {
        std::string call;
        std::string error;  // a fragment of the Lua error's text
    };
    // Depth counts the key's segments plus the levels nested in the value. 510 segments with { b =
    // { c = 1 } } reach 512 levels and are refused, and so is a plain key of 512 segments, even
    // when the value is nil. The paths are literal lengths, so they need adjusting if the depth
    // limit changes.
    const Case cases[] = {
        {"inst:setConfigValue(nil, 5)", "expected a text key"},
        {"inst:setConfigValue(true, 5)", "expected a text key"},
        {"inst:setStateValue({}, 5)", "expected a text key"},
        {"inst:setStateDict(nil, 5)", "expected a text key"},
        {"inst:getStateValueAndDelete()", "expected a text key"},
        {"inst:setConfigValue('', 5)", "key names no node"},
        {"inst:setConfigValue('/', {})", "key names no node"},
        {"inst:setStateValue('//', nil)", "key names no node"},
        {"inst:setStateDict('', { a = 1 })", "key names no node"},
        {"inst:getStateValueAndDelete('/')", "key names no node"},
        {"inst:setConfigValue(string.rep('a/', 30000) .. 'x', 1)", levels},
        {"inst:setStateValue(string.rep('a/', 512), nil)", levels},
        {"inst:setStateDict(string.rep('a/', 30000), 1)", levels},
        {"inst:getConfigValueOrCreate(string.rep('a/', 30000), 1)", levels},
        {"inst:setConfigValue(string.rep('a/', 510), { b = { c = 1 } })", levels},
        {"inst:setConfigValue('bomb', bomb)", nodes},
        {"inst:setStateValue('bomb', bomb)", nodes},
        {"inst:setStateDict('bomb', bomb)", nodes},
        {"inst:getConfigValueOrCreate('bomb', bomb)", nodes},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.call);
        // The prefix and the call form one chunk, since `bomb` is a local and would be unknown to
        // a chunk run later.
        const ChunkResult result = lua_.run(kBomb + testCase.call);
        // Fatal, because a call that got through may have changed the trees, and the cases after
        // it would then fail for the wrong reason.
        ASSERT_FALSE(result.ok);
        EXPECT_NE(result.error.find(testCase.error), std::string::npos) << result.error;
        // The key "/" selects the root here, so the entire tree is compared and not just the key
        // the call named.
        expectNode({Tree::Config, "/", Node::Holds, R"({"keep": 1})"});
        expectNode({Tree::State, "/", Node::Holds, R"({"keep": 2})"});
    }
    // The accepted side of the depth limit: 509 segments, then "b", then the nested "c" make 511
    // levels, one fewer than the refused case above.
    ok(R"(
        assert(inst:setConfigValue(string.rep("a/", 509) .. "b", { c = 1 }))
        assert(inst:getConfigValue("")["keep"] == 1)
    )");
}

// Another thread keeps the configuration tree locked while Lua passes a value that is too large.
// If conversion comes first, the refusal arrives while the lock is still held; if the lock came
// first, the call would block until the holder gives up after five seconds.
TEST_F(InstanceValuesTest, AValueIsConvertedBeforeTheTreeLockIsTaken) {
    std::promise<void> locked;
    std::promise<void> release;
    // Atomic because the holder thread writes it while the test thread reads it.
    std::atomic<bool> held{true};
    std::thread holder([&] {
        const auto lock = instance_->config()->getWriteLock();
        locked.set_value();
        (void)release.get_future().wait_for(std::chrono::seconds(5));
        // Cleared before `lock` is destroyed at the end of the lambda, so a call that had to wait
        // for the lock is certain to see false.
        held = false;
    });
    // Without this wait the chunk could run before the lock is taken, and the test would prove
    // nothing.
    locked.get_future().wait();

    const ChunkResult result = lua_.run(std::string(kBomb) + "inst:setConfigValue('bomb', bomb)");
    // Must be sampled before the release below, after which the holder clears the flag at once.
    const bool refusedWhileLocked = held;

    release.set_value();
    // The thread uses the promises and the flag by reference, so it has to end before they go out
    // of scope.
    holder.join();
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(refusedWhileLocked) << "the conversion waited for the tree lock";
}

// The chunk never calls collectgarbage, so the bound holds only if the collector learns how large
// the dropped buffers are. Judged by their small Lua handles alone, many of the 64 frames could
// pile up.
TEST_F(InstanceValuesTest, DroppedBuffersAreCollectedInStepWithTheirSize) {
    {
        // The inner block gives the acquired state back before the chunk below runs on the same
        // engine.
        auto state = lua_.engine().acquireState();
        state.state()["liveBuffers"] = [] { return testing::liveBufferCount(); };
    }
    // Counts are taken relative to `before`, so buffers that were already alive do not matter.
    // `most` keeps the peak during the loop, not the count at the end.
    const ChunkResult result = ok(R"(
        local before, most = liveBuffers(), 0
        for i = 1, 64 do
            local frame = inst:createBuffer(1024, 1024, 0, "frame")
            most = math.max(most, liveBuffers() - before)
        end
        return most
    )");
    // The fallback of 1000 lies far above the bound, so a chunk that returns no usable number
    // fails here instead of passing.
    EXPECT_LE(result.value.getValueOr(1000), 3);
}

// Checks both directions: a value set from C++ is read by Lua, and a value set by Lua is then
// found through the instance's own tree.
TEST_F(InstanceValuesTest, ConfigurationValuesAreSharedWithTheTreeHandedIn) {
    const auto shared = test::makeInstance("shared");
    {
        // The block ends the write lock before the chunk runs, as the chunk reads and writes this
        // same tree.
        const auto root = shared->config();
        const auto lock = root->getWriteLock();
        root->getOrCreate("Global/config")->setValue(KValue(std::string("host")));
    }
    lua_.setInstance("shared", shared);
    ok("assert(shared:getGlobalConfig() == 'host'); shared:setConfigValue('k', true)");
    const auto root = shared->config();
    const auto lock = root->getReadLock();
    EXPECT_TRUE(**root->find("k") == KValue(true));
}

// next(t) giving nil means the table is empty, and next(all, "qx") giving nil means that no key
// follows "qx" in the traversal.
TEST_F(InstanceValuesTest, CounterTablesStartEmptyAndNestUnderQx) {
    ok(R"(
        local all = inst:getAllPerformanceCounters()
        assert(type(all.qx) == "table" and next(all.qx) == nil)
        assert(next(all, "qx") == nil)
        assert(next(inst:getInstancePerformanceCounters()) == nil)
    )");
}

// The counter gets 251 samples in total, 1.5 and then 1 to 250. Keeping the last 200 drops 1.5 and
// 1 to 50, so the first one left is 51.
TEST_F(InstanceValuesTest, WrittenCountersKeepTheLast200Samples) {
    ok("inst:writePerformanceCounter('n', 1.5)");
    auto stats = instance_->performance()->getPerformanceCounterStats({});
    // Fatal because the next lines index the first element. 1.5 is exact in a float, so comparing
    // for equality is sound.
    ASSERT_EQ(stats.size(), 1U);
    EXPECT_EQ(stats[0].first, "n");
    EXPECT_EQ(stats[0].second, std::vector<float>{1.5F});
    ok(R"(
        assert(inst:getInstancePerformanceCounters().n[1] == 1.5)
        assert(inst:getAllPerformanceCounters().qx.n[1] == 1.5)
        for i = 1, 250 do inst:writePerformanceCounter("n", i) end
        local samples = inst:getInstancePerformanceCounters().n
        assert(#samples == 200 and samples[1] == 51 and samples[200] == 250, #samples)
    )");
}

// The preset is saved with both flags on, and they are switched off and checked before loading, so
// finding them on again can only come from the load.
TEST_F(InstanceValuesTest, FlagsAndPresetsReachThePerformanceObject) {
    auto& performance = *instance_->performance();
    ok("inst:setPerformanceCounterState(true); inst:setProfilerSimulationEnabled(true)");
    EXPECT_TRUE(performance.performanceCounterState.load());
    EXPECT_TRUE(performance.profilerSimulationEnabled.load());
    ok(R"(
        inst:saveProfilerPreset("usertype-both-on")
        inst:setPerformanceCounterState(false)
        inst:setProfilerSimulationEnabled(false)
    )");
    EXPECT_FALSE(performance.performanceCounterState.load());
    EXPECT_FALSE(performance.profilerSimulationEnabled.load());
    // Loading an unknown name must neither raise an error nor disturb the flags that the first
    // load restored.
    ok("inst:loadProfilerPreset('usertype-both-on'); inst:loadProfilerPreset('never-saved')");
    EXPECT_TRUE(performance.performanceCounterState.load());
    EXPECT_TRUE(performance.profilerSimulationEnabled.load());
}

// Bad arguments give a buffer that reports itself invalid, not nil and not an error. Reading its
// width does raise, so scripts have to ask isValid first.
TEST_F(InstanceValuesTest, CreateBufferAlwaysGivesABufferValue) {
    struct Case {
        const char* args;
        bool valid;
    };
    // In the overflow case both sides fit a 32-bit signed integer, but their product is about
    // 4.6e18, so the size has to be checked before memory is requested.
    const Case cases[] = {
        {"4, 2, 0, 'frame'", true},          {"0, 2, 0, 'empty'", false},
        {"-3, 2, 0, 'negative'", false},     {"2, 0, 6, 'flat'", false},
        {"2, 2, 99, 'unknown type'", false}, {"2147483647, 2147483647, 6, 'overflow'", false},
    };
    for (const auto& c : cases) {
        const std::string created = std::string("local b = inst:createBuffer(") + c.args + ")\n";
        if (c.valid) {
            ok(created + R"(
                assert(b:isValid())
                assert(b:getWidth() == 4 and b:getHeight() == 2)
                assert(b:getDataType() == 0 and b:getName() == "frame")
            )");
        } else {
            // pcall gets the method and its receiver separately, so the error is raised inside the
            // protected call and comes back as false.
            ok(created + "assert(not b:isValid()); assert(not pcall(b.getWidth, b))");
        }
    }
}

}  // namespace
}  // namespace tavrin::qx
