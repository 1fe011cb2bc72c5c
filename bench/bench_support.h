#pragma once

// What every benchmark here shares: the run's shape (slice length, repetitions), interleaved
// slices of product and anchor, pinning, the spread of repeated figures and how a figure and its
// target are reported.

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qx/iface/script_engine.h"

namespace tavrin::qx::bench {

using Clock = std::chrono::steady_clock;

// QX_BENCH_QUICK=1 shortens everything to a smoke run whose figures mean nothing.
struct RunShape {
    std::chrono::milliseconds slice;
    int repetitions;
    // How long a paused worker may take to step again once resumed (it sleeps 10 ms passes).
    std::chrono::milliseconds settle;
    bool quick;
};
const RunShape& runShape();

double secondsBetween(Clock::time_point from, Clock::time_point to);
double nanosecondsBetween(Clock::time_point from, Clock::time_point to);

// Calls `call` in batches for one slice; returns nanoseconds per call.
template <class Call>
double nanosecondsPerCall(Call&& call) {
    constexpr int kBatch = 256;
    const auto start = Clock::now();
    const auto end = start + runShape().slice;
    long calls = 0;
    auto now = start;
    while (now < end) {
        for (int done = 0; done < kBatch; ++done) {
            call();
        }
        calls += kBatch;
        now = Clock::now();
    }
    return nanosecondsBetween(start, now) / static_cast<double>(calls);
}

// The median and the extremes of one figure over the repetitions.
struct Spread {
    double median = 0.0;
    double min = 0.0;
    double max = 0.0;
};
Spread spreadOf(std::vector<double> values);

// Measurements of each variant, one per repetition: [variant][repetition].
using Samples = std::vector<std::vector<double>>;

// Runs `measure(variant)` for every variant in turn, repetition after repetition, so that the
// product and its anchors see the same machine within a fraction of a second of each other.
Samples interleave(int variants, const std::function<double(int variant)>& measure);

// One figure per repetition, computed from that repetition's measurements of every variant.
std::vector<double> perRepetition(const Samples& samples,
                                  const std::function<double(const std::vector<double>&)>& figure);

enum class Bound { AtMost, AtLeast };
struct Target {
    Bound bound;
    double limit;
};

// Adds the figure's median as counter `name` (and its extremes as name_min, name_max when
// `withExtremes`).
void reportFigure(benchmark::State& state, const std::string& name, const Spread& spread,
                  bool withExtremes = true);

// "name 1.23 [1.20..1.31] <= 1.05 NOT met", judged on the median.
std::string verdict(const std::string& name, const Spread& spread, Target target);

// Sets the label from the verdicts, joined.
void labelVerdicts(benchmark::State& state, const std::vector<std::string>& verdicts);

// The processor that single-thread costs are measured on: QX_BENCH_CPU, or else the one of
// those this process may use that was idle the longest when first asked.
int benchCpu();

// Pins the calling thread on `cpu`, or on every processor the process started with when empty.
void pinCallingThread(std::optional<int> cpu);

// Pins the calling thread on benchCpu() for the scope's length.
class PinnedScope {
public:
    PinnedScope();
    ~PinnedScope();
    PinnedScope(const PinnedScope&) = delete;
    PinnedScope& operator=(const PinnedScope&) = delete;
};

// A Lua script of bench/scripts.
std::string scriptPath(const std::string& name);

// A new engine with `script` loaded and the init handlers run on its state, as the plug-in
// prepares the states of its workers.
std::shared_ptr<iface::ScriptEngine> preparedEngine(const std::string& script);

// The plug-in's registrations (the `instance` usertype among them), once per process.
void registerPluginOnce();

// Returns once no detached thread of the plug-in is left, so one benchmark's stops do not run
// into the next one's figures.
void waitForDetachedThreads();

}  // namespace tavrin::qx::bench
