#pragma once

// The least a worker step can do around its run function and still give every figure it must:
// three wall-clock reads (the step's start and its argument, the step interval, the step's end),
// the state lock for the call, the step interval over the last 50 samples summed from the
// oldest to the newest under its lock, the engine's step count, the clearing of the single-step
// request, the step added to the worker's own share of its key's count with the once-a-second
// report check (the key's lock only for a report), and the flags read and written at every pass
// (acquire loads, release stores). It keeps no names and
// makes no copies: the key's entry is found once. It is the floor that the worker step is
// measured against, not a second implementation.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

struct lua_State;

namespace tavrin::qx::bench {

class LeanStepModel {
public:
    // `L` holds the run function in the registry under `functionRef`.
    LeanStepModel(lua_State* L, int functionRef) : L_(L), functionRef_(functionRef) {}

    // One pass of the step loop; false when the run function failed the step.
    bool pass();

private:
    static constexpr std::size_t kWindow = 50;
    static constexpr std::size_t kMinSamples = 20;
    static constexpr std::int64_t kReportPeriodMs = 999;

    int callRun(std::int64_t nowMs);
    void recordInterval(float sampleMs);
    void countStep(std::int64_t stepEndMs);

    lua_State* L_;
    int functionRef_;
    std::recursive_mutex stateMutex_;

    std::mutex intervalsMutex_;
    std::array<float, kWindow> intervals_{};
    std::size_t oldest_ = 0;
    std::size_t sampleCount_ = 0;
    std::atomic<float> averageInterval_{0.0F};
    std::int64_t lastStepMs_ = 0;

    std::mutex keyMutex_;
    std::atomic<std::uint64_t> keyShare_{0};
    std::uint64_t reportedSteps_ = 0;
    std::int64_t lastReportMs_ = 0;
    std::atomic<float> reported_{0.0F};

    std::atomic<std::uint64_t> engineSteps_{0};
    std::atomic<bool> stepRequested_{false};
    std::atomic<bool> paused_{false};
    std::atomic<int> state_{0};
    std::atomic<bool> running_{true};
    std::atomic<bool> keepRunning_{true};
    std::atomic<bool> countersOn_{false};
};

}  // namespace tavrin::qx::bench
