#pragma once

// The `bench` table that every Lua state prepared after installLuaModule() offers, so that
// scripts can time themselves and the benchmarks can see what ran in states of their own:
//   bench.clock()                   steady-clock nanoseconds, an integer
//   bench.slot()                    the open slot and its variant; -1, -1 between slots
//   bench.record(slot, ns, calls)   adds `calls` calls that took `ns` to a slot
//   bench.pin()                     pins the calling thread on benchCpu()
//   bench.iterations()              the loop count that makes the calibrated work
//   bench.count(n)                  counts n deliveries
//   bench.hold()                    holds the calling thread while the delivery gate is shut

#include <cstdint>

namespace tavrin::qx::bench {

void installLuaModule();

// Measurement slots that scripts fill: one per slice, opened and closed by the benchmark.
namespace slots {
// Opens a new slot for `variant` and returns its id.
int open(int variant);
void close();
// Nanoseconds per call recorded in a slot; 0 when nothing was recorded.
double nanosecondsPerCall(int slot);
}  // namespace slots

void setWorkIterations(int iterations);

// Deliveries counted by bench.count(n), and the gate of bench.hold().
namespace deliveries {
std::uint64_t total();
void shutGate();
void openGate();
// Returns once a thread is held at the shut gate.
void waitUntilHeld();
// Whether the threads that pass the gate pin themselves on benchCpu(); each applies a change
// when it next passes.
void setPinned(bool pinned);
}  // namespace deliveries

}  // namespace tavrin::qx::bench
