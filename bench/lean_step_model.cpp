/*
 * Runs one pass of a worker step's bookkeeping around a single Lua call, so that the pass can be
 * timed in a loop. The Lua result becomes an integer code that decides the rest: 1 feeds the
 * interval average and the step count, 0 ends stepping, and other codes do neither. Each part
 * takes its own lock, one after another and never nested.
 */
#include "lean_step_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <sol/sol.hpp>

namespace tavrin::qx::bench {
namespace {

std::int64_t wholeMilliseconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::int64_t wallClockMs() {
    return wholeMilliseconds(std::chrono::system_clock::now());
}

// The run function's first result as a step result.
int stepResult(lua_State* L) {
    // A string counts as 0, the same as false, while nil or a table counts as 1. Numbers are
    // rounded, so 0.4 gives 0 and 0.6 gives 1.
    switch (lua_type(L, -1)) {
        case LUA_TBOOLEAN:
            return lua_toboolean(L, -1);
        case LUA_TSTRING:
            return 0;
        case LUA_TNUMBER:
            return static_cast<int>(std::llround(lua_tonumber(L, -1)));
        default:
            return 1;
    }
}

}  // namespace

bool LeanStepModel::pass() {
    const bool paused = paused_.load(std::memory_order_acquire);
    state_.store(paused ? 3 : 4, std::memory_order_release);
    const std::int64_t stepStartMs = wallClockMs();
    const int result = callRun(stepStartMs);
    if (result == 1) {
        const std::int64_t nowMs = wallClockMs();
        recordInterval(static_cast<float>(nowMs - lastStepMs_));
        lastStepMs_ = nowMs;
    }
    engineSteps_.fetch_add(1);  // the engine's afterStep
    const std::int64_t stepEndMs = wallClockMs();
    stepRequested_.store(false, std::memory_order_release);
    if (result == 1) {
        countStep(stepEndMs);
        if (countersOn_.load(std::memory_order_relaxed)) {
            reported_.store(static_cast<float>(stepEndMs - stepStartMs), std::memory_order_release);
        }
    }
    return result != 0 && running_.load(std::memory_order_acquire) &&
           keepRunning_.load(std::memory_order_acquire);
}

int LeanStepModel::callRun(std::int64_t nowMs) {
    std::lock_guard lock(stateMutex_);
    lua_rawgeti(L_, LUA_REGISTRYINDEX, functionRef_);
    lua_pushinteger(L_, nowMs);
    // lua_pcall leaves one value on the stack, the result or the error message, so the single pop
    // below balances both outcomes. An error gives 2: the step is not counted, yet stepping goes
    // on.
    const int result = lua_pcall(L_, 1, 1, 0) == LUA_OK ? stepResult(L_) : 2;
    lua_pop(L_, 1);
    return result;
}

void LeanStepModel::recordInterval(float sampleMs) {
    std::lock_guard lock(intervalsMutex_);
    // When the ring is full, the slot at oldest_ is overwritten and the next one becomes the
    // oldest. Until then oldest_ stays 0 and samples are appended.
    if (sampleCount_ == kWindow) {
        intervals_[oldest_] = sampleMs;
        oldest_ = (oldest_ + 1) % kWindow;
    } else {
        intervals_[(oldest_ + sampleCount_) % kWindow] = sampleMs;
        ++sampleCount_;
    }
    if (sampleCount_ < kMinSamples) {
        averageInterval_.store(0.0F, std::memory_order_release);
        return;
    }
    // From the oldest sample to the newest: up to the ring's end, then from its start.
    const std::size_t toEnd = std::min(sampleCount_, kWindow - oldest_);
    // With 50 samples and oldest_ at 3, toEnd is 47: slots 3 to 49 are added first, then 0 to 2.
    // Summing afresh keeps rounding errors from building up.
    float sum = 0.0F;
    for (std::size_t index = oldest_; index < oldest_ + toEnd; ++index) {
        sum += intervals_[index];
    }
    for (std::size_t index = 0; index < sampleCount_ - toEnd; ++index) {
        sum += intervals_[index];
    }
    averageInterval_.store(sum / static_cast<float>(sampleCount_), std::memory_order_release);
}

void LeanStepModel::countStep(std::int64_t stepEndMs) {
    // A separate load and store loses no counts only while one thread makes the passes.
    keyShare_.store(keyShare_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // lastReportMs_ starts at 0, so the first counted step reports at once, with a figure of 1.
    // Later reports hold the steps since the previous one.
    if (stepEndMs - lastReportMs_ > kReportPeriodMs) {
        std::lock_guard lock(keyMutex_);
        const std::uint64_t total = keyShare_.load(std::memory_order_relaxed);
        reported_.store(static_cast<float>(total - reportedSteps_), std::memory_order_release);
        reportedSteps_ = total;
        lastReportMs_ = stepEndMs;
    }
}

}  // namespace tavrin::qx::bench
