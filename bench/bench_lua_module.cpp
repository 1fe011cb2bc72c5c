/*
 * Scripts and benchmarks meet in process-wide state: a table of timing slots, a loop count and a
 * delivery gate, reached from Lua through `bench` and from C++ through the functions at the end. A
 * benchmark opens a slot, a script reads its id, times rounds and records them under that id, and
 * the benchmark then reads the mean. Because the id travels with the record, a round that finishes
 * after the slot is closed can still be credited to it.
 */
#include "bench_lua_module.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <sol/sol.hpp>

#include "bench_support.h"
#include "qx/iface/lua_manager.h"

namespace tavrin::qx::bench {
namespace {

struct SlotTotals {
    double nanoseconds = 0.0;
    double calls = 0.0;
};

constexpr std::int64_t kNoSlot = -1;
// The variant takes the low eight bits of the word, so it must lie in 0 to 255: id 3 with variant
// 2 is stored as 3 * 256 + 2 = 770.
constexpr int kVariantBits = 8;

struct SlotTable {
    std::mutex mutex;
    std::map<int, SlotTotals> totals;
    int lastId = -1;
    // The open slot's id and variant in one word, so that a script never sees one slot's id
    // with another's variant; read on every timed round, so kept apart from the table's lock.
    std::atomic<std::int64_t> open{kNoSlot};
};

SlotTable& slotTable() {
    static SlotTable table;
    return table;
}

std::atomic<int> workIterations{1};

struct DeliveryGate {
    // The poster reads the count while deliveries add to it: on a line of its own.
    alignas(64) std::atomic<std::uint64_t> count{0};
    // The second alignment completes the separation: without it this flag would sit right behind
    // the count, on the same line.
    alignas(64) std::atomic<bool> pinned{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool shut = false;
    bool held = false;
};

DeliveryGate& gate() {
    static DeliveryGate instance;
    return instance;
}

void applyDeliveryPinning() {
    // Remembers per thread what was last applied, so the affinity call is made only when the wish
    // changes and a thread that never saw pinning wanted is left as it is.
    thread_local bool applied = false;
    const bool wanted = gate().pinned.load(std::memory_order_relaxed);
    if (wanted != applied) {
        pinCallingThread(wanted ? std::optional<int>(benchCpu()) : std::nullopt);
        applied = wanted;
    }
}

void countDeliveries(std::int64_t count) {
    gate().count.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
}

void holdAtGate() {
    // Done before the gate is looked at, so a thread takes up a pinning change even when the gate
    // is open.
    applyDeliveryPinning();
    auto& g = gate();
    std::unique_lock lock(g.mutex);
    if (!g.shut) {
        return;
    }
    g.held = true;
    // waitUntilHeld() and the wait below share one condition variable, so both sides notify all
    // and each wait tests its own flag.
    g.changed.notify_all();
    g.changed.wait(lock, [&g] { return !g.shut; });
    g.held = false;
}

std::int64_t clockNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

std::tuple<int, int> currentSlot() {
    const std::int64_t open = slotTable().open.load(std::memory_order_acquire);
    if (open == kNoSlot) {
        return {-1, -1};
    }
    // Undoes the packing of slots::open(): 770 >> 8 is id 3, and 770 & 255 is variant 2.
    return {static_cast<int>(open >> kVariantBits),
            static_cast<int>(open & ((1 << kVariantBits) - 1))};
}

void recordCalls(int slot, double nanoseconds, double calls) {
    auto& table = slotTable();
    std::lock_guard lock(table.mutex);
    auto& totals = table.totals[slot];
    totals.nanoseconds += nanoseconds;
    totals.calls += calls;
}

bool addModule(sol::state_view& lua) {
    sol::table module = lua.create_table();
    module.set_function("clock", &clockNanoseconds);
    module.set_function("slot", &currentSlot);
    module.set_function("record", &recordCalls);
    module.set_function("pin", [] { pinCallingThread(benchCpu()); });
    module.set_function("iterations", [] { return workIterations.load(); });
    module.set_function("count", &countDeliveries);
    module.set_function("hold", &holdAtGate);
    lua["bench"] = module;
    return true;
}

}  // namespace

void installLuaModule() {
    // The static initialiser runs once per process, so preparedEngine() can call this for each
    // engine without registering the handler again.
    static const bool installed = [] {
        return iface::LuaManager::registerInitHandler("bench", &addModule).has_value();
    }();
    (void)installed;
}

namespace slots {

int open(int variant) {
    auto& table = slotTable();
    int id = 0;
    {
        std::lock_guard lock(table.mutex);
        // Ids start at 0 and are not reused, so a late record cannot land in a newer slot's
        // totals.
        id = ++table.lastId;
    }
    table.open.store((static_cast<std::int64_t>(id) << kVariantBits) | variant,
                     std::memory_order_release);
    return id;
}

void close() {
    slotTable().open.store(kNoSlot, std::memory_order_release);
}

double nanosecondsPerCall(int slot) {
    auto& table = slotTable();
    std::lock_guard lock(table.mutex);
    const auto found = table.totals.find(slot);
    // Covers both a slot without any record and one whose recorded calls add up to zero, which
    // would otherwise be a division by zero.
    if (found == table.totals.end() || found->second.calls == 0.0) {
        return 0.0;
    }
    return found->second.nanoseconds / found->second.calls;
}

}  // namespace slots

void setWorkIterations(int iterations) {
    workIterations = iterations;
}

namespace deliveries {

std::uint64_t total() {
    return gate().count.load(std::memory_order_relaxed);
}

void shutGate() {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    g.shut = true;
}

void openGate() {
    auto& g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.shut = false;
    }
    g.changed.notify_all();
}

void waitUntilHeld() {
    auto& g = gate();
    std::unique_lock lock(g.mutex);
    g.changed.wait(lock, [&g] { return g.held; });
}

void setPinned(bool pinned) {
    gate().pinned = pinned;
}

}  // namespace deliveries
}  // namespace tavrin::qx::bench
