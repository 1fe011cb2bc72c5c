/*
 * Writes samples, frames and flags into PerformanceBase objects and reads them back through the
 * stats, the frame count and the presets. Counters and frames belong to one instance, while a
 * preset saved by one instance can be loaded by another under its name.
 */
#include "qx/performance.h"

#include <gtest/gtest.h>

namespace tavrin::qx::internal {
namespace {

using Stats = PerformanceBase::CounterStats;

// The last argument limits how many samples a counter keeps. Four writes with a limit of 3 drop
// the oldest and leave 2, 3, 4; a limit of 0 still keeps the newest sample, so 5 and then 6 leaves
// 6.
TEST(PerformanceBaseTest, ACounterKeepsItsLastSamples) {
    PerformanceBase performance;
    for (float value : {1.0f, 2.0f, 3.0f, 4.0f}) {
        performance.writePerformanceCounter("step", value, 3);
    }
    performance.writePerformanceCounter("single", 5.0f, 0);
    performance.writePerformanceCounter("single", 6.0f, 0);

    EXPECT_EQ(performance.getPerformanceCounterStats({"step", "single"}),
              (Stats{{"step", {2.0f, 3.0f, 4.0f}}, {"single", {6.0f}}}));
}

TEST(PerformanceBaseTest, StatsListEveryCounterByNameOrOnlyThoseAsked) {
    PerformanceBase performance;
    performance.writePerformanceCounter("b", 1.0f, 200);
    performance.writePerformanceCounter("a", 2.0f, 200);

    // An empty request means every counter, not none.
    EXPECT_EQ(performance.getPerformanceCounterStats({}), (Stats{{"a", {2.0f}}, {"b", {1.0f}}}));
    // An unknown name gets no entry at all, rather than an entry without samples.
    EXPECT_EQ(performance.getPerformanceCounterStats({"b", "missing", "a"}),
              (Stats{{"b", {1.0f}}, {"a", {2.0f}}}));
}

TEST(PerformanceBaseTest, ResetDropsCountersAndFramesAndKeepsTheFlags) {
    PerformanceBase performance;
    performance.performanceCounterState = true;
    performance.profilerSimulationEnabled = true;
    performance.writePerformanceCounter("step", 1.0f, 200);
    // One update counts as one frame, which gives the reset below something to clear.
    performance.updatePerformance();
    EXPECT_EQ(performance.frameCount(), 1u);

    performance.resetPerformance();

    EXPECT_TRUE(performance.getPerformanceCounterStats({}).empty());
    EXPECT_EQ(performance.frameCount(), 0u);
    EXPECT_TRUE(performance.performanceCounterState);
    EXPECT_TRUE(performance.profilerSimulationEnabled);
}

TEST(PerformanceBaseTest, PresetsCarryTheFlagsBetweenInstances) {
    PerformanceBase saved;
    saved.performanceCounterState = true;
    ASSERT_TRUE(saved.saveProfilerPreset("preset"));
    PerformanceBase loaded;
    // Set to true beforehand so that the load has to turn it off: a preset overwrites both flags
    // and does not merely add those that were on.
    loaded.profilerSimulationEnabled = true;

    ASSERT_TRUE(loaded.loadProfilerPreset("preset"));

    EXPECT_TRUE(loaded.performanceCounterState);
    EXPECT_FALSE(loaded.profilerSimulationEnabled);
    EXPECT_EQ(loaded.loadProfilerPreset("unknown").error(), QXErrc::NotFound);
}

}  // namespace
}  // namespace tavrin::qx::internal
