#include "qx/performance.h"

#include <algorithm>
#include <iterator>

#include "immortal.h"

namespace tavrin::qx::internal {
namespace {

struct PresetFlags {
    bool performanceCounterState;
    bool profilerSimulationEnabled;
};

struct PresetTable {
    std::mutex mutex;
    std::map<std::string, PresetFlags> presets;
};

PresetTable& presetTable() {
    static internal::Immortal<PresetTable> table;
    return table.get();
}

}  // namespace

void PerformanceBase::resetPerformance() {
    std::lock_guard lock(mutex_);
    counters_.clear();
    frames_ = 0;
}

void PerformanceBase::writePerformanceCounter(const std::string& name, float value,
                                              int maxSamples) {
    const auto limit = static_cast<std::size_t>(std::max(maxSamples, 1));
    std::lock_guard lock(mutex_);
    auto& samples = counters_[name];
    samples.push_back(value);
    while (samples.size() > limit) {
        samples.pop_front();
    }
}

void PerformanceBase::updatePerformance() {
    ++frames_;
}

PerformanceBase::CounterStats PerformanceBase::getPerformanceCounterStats(
    const std::vector<std::string>& names) {
    const auto toStat = [](const auto& counter) {
        return std::pair{counter.first,
                         std::vector<float>(counter.second.begin(), counter.second.end())};
    };
    CounterStats stats;
    std::lock_guard lock(mutex_);
    if (names.empty()) {
        std::ranges::transform(counters_, std::back_inserter(stats), toStat);
        return stats;
    }
    for (const auto& name : names) {
        if (auto found = counters_.find(name); found != counters_.end()) {
            stats.push_back(toStat(*found));
        }
    }
    return stats;
}

expected<void> PerformanceBase::loadProfilerPreset(const std::string& name) {
    PresetFlags flags{};
    {
        std::lock_guard lock(presetTable().mutex);
        auto found = presetTable().presets.find(name);
        if (found == presetTable().presets.end()) {
            return unexpected(QXErrc::NotFound);
        }
        flags = found->second;
    }
    performanceCounterState = flags.performanceCounterState;
    profilerSimulationEnabled = flags.profilerSimulationEnabled;
    return {};
}

expected<void> PerformanceBase::saveProfilerPreset(const std::string& name) {
    const PresetFlags flags{performanceCounterState.load(), profilerSimulationEnabled.load()};
    std::lock_guard lock(presetTable().mutex);
    presetTable().presets.insert_or_assign(name, flags);
    return {};
}

}  // namespace tavrin::qx::internal
