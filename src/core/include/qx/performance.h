#pragma once

// Performance counters and profiler presets of an instance.
// - A counter keeps its last `maxSamples` values (at least one).
// - updatePerformance() closes a measurement frame; only the frame count records it.
// - resetPerformance() drops every counter and the frame count and keeps both flags.
// - Presets live in one process-wide in-memory table keyed by name and hold the two flags.
//   Names never become file paths, so scripts cannot reach the file system through them.
// - profilerSimulationEnabled is only stored.
// Counters are guarded by a mutex and the flags are atomic: workers, scripts and the host use
// them from their own threads.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qx/errors.h"
#include "qx/export.h"

namespace tavrin::qx::internal {

class QX_API PerformanceBase {
public:
    std::atomic<bool> performanceCounterState{false};
    std::atomic<bool> profilerSimulationEnabled{false};

    using CounterStats = std::vector<std::pair<std::string, std::vector<float>>>;

    PerformanceBase() = default;
    PerformanceBase(const PerformanceBase&) = delete;
    PerformanceBase& operator=(const PerformanceBase&) = delete;

    void resetPerformance();
    void writePerformanceCounter(const std::string& name, float value, int maxSamples);
    void updatePerformance();
    // The samples of the named counters, oldest first, in the order asked (names without a
    // counter are left out); an empty list asks for every counter, in name order.
    CounterStats getPerformanceCounterStats(const std::vector<std::string>& names);
    // Restores the flags saved under `name`; NotFound (31) for an unknown name.
    expected<void> loadProfilerPreset(const std::string& name);
    // Saves both flags under `name`, replacing an earlier preset of that name.
    expected<void> saveProfilerPreset(const std::string& name);

    std::uint64_t frameCount() const { return frames_.load(); }

private:
    std::mutex mutex_;
    std::map<std::string, std::deque<float>> counters_;
    std::atomic<std::uint64_t> frames_{0};
};

}  // namespace tavrin::qx::internal
