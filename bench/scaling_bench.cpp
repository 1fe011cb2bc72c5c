// How stepping scales from one instance to eight of one solution, each with one worker doing
// about 2 us of Lua per step, against one and eight bare threads running the same Lua in states
// of their own; and eight instances of that solution with one name, so one step-counter key. Slices
// of every variant alternate; the instances not in a slice are paused, the bare threads not in it
// wait.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sol/sol.hpp>

#include "bare_lua_threads.h"
#include "bench_instances.h"
#include "bench_lua_module.h"
#include "bench_support.h"

namespace tavrin::qx::bench {
namespace {

constexpr int kWide = 8;
constexpr double kWorkNs = 2000.0;
constexpr int kProbeIterations = 2000;
constexpr int kCalibrationSlices = 3;

// The values double as indexes into the samples and into each repetition's figures, so kVariants
// has to stay last to be their count.
enum Variant { kOneInstance, kEightInstances, kOneBare, kEightBare, kEightSameKey, kVariants };

using Instances = std::vector<std::unique_ptr<SteppingInstance>>;

// Sets the loop count of the work so that one call takes about kWorkNs on one processor.
void calibrateWork(const std::string& script) {
    const PinnedScope pinned;
    setWorkIterations(kProbeIterations);
    const auto engine = preparedEngine(script);
    const auto handle = engine->acquireState();
    // The state and both functions depend on the handle, and the handle on the engine. Declared in
    // this order, they are destroyed in reverse, users first.
    sol::state_view& lua = handle.state();
    const sol::protected_function init = lua["initWorker"];
    const sol::protected_function work = lua["work"];
    if (!init(sol::lua_nil).valid()) {
        throw std::runtime_error("cannot calibrate the work");
    }
    // The fastest of a few slices: a slice that shared its processor would make the work short.
    double ns = nanosecondsPerCall([&work] { (void)work(0); });
    for (int attempt = 1; attempt < kCalibrationSlices; ++attempt) {
        ns = std::min(ns, nanosecondsPerCall([&work] { (void)work(0); }));
    }
    // Assumes that time grows in proportion to the loop count: if 2000 iterations took 4000 ns,
    // the count becomes 2000 * 2000 / 4000 = 1000. The lower bound keeps at least one iteration
    // when the quotient truncates to 0.
    setWorkIterations(std::max(1, static_cast<int>(kProbeIterations * kWorkNs / ns)));
}

// Makes kWide instances in either case; a narrower slice simply resumes fewer of them. With oneKey
// they all share one name, otherwise the names end in 0 to 7.
Instances makeInstances(const std::string& script, const std::shared_ptr<iface::Solution>& solution,
                        bool oneKey) {
    Instances instances;
    for (int made = 0; made < kWide; ++made) {
        const std::string name = oneKey ? "bench-one-key" : "bench-scaling-" + std::to_string(made);
        instances.push_back(
            std::make_unique<SteppingInstance>(name, script, "initWorker", "work", solution));
    }
    return instances;
}

// Turns a running total into a rate from two readings, so the total need not start at zero.
// `count` must never go down between them, as the difference is taken before the conversion to
// double.
template <class Count>
double countPerSecond(Count&& count) {
    // Lets threads that were just woken reach a steady pace before the first reading.
    std::this_thread::sleep_for(runShape().settle);
    const auto before = count();
    const auto start = Clock::now();
    std::this_thread::sleep_for(runShape().slice);
    // Both readings come just before their clock call, so the time spent summing the counters
    // shifts the two ends alike. The rate uses the measured time, since a sleep may last longer
    // than asked.
    const auto after = count();
    const auto end = Clock::now();
    return static_cast<double>(after - before) / secondsBetween(start, end);
}

// Expects every instance to be paused on entry and leaves them so, otherwise steps of idle
// instances would take processor time from the slice. Only the first `count` are resumed and
// summed.
double instanceStepsPerSecond(Instances& instances, int count) {
    for (int index = 0; index < count; ++index) {
        instances[static_cast<std::size_t>(index)]->resume();
    }
    const double rate = countPerSecond([&] {
        std::uint64_t steps = 0;
        for (int index = 0; index < count; ++index) {
            steps += instances[static_cast<std::size_t>(index)]->steps();
        }
        return steps;
    });
    for (int index = 0; index < count; ++index) {
        instances[static_cast<std::size_t>(index)]->pause();
    }
    // Steps still under way at the pause get time to finish, so they do not run into the next
    // variant's slice.
    std::this_thread::sleep_for(runShape().settle);
    return rate;
}

double bareCallsPerSecond(BareLuaThreads& threads, int count) {
    threads.activate(count);
    const double rate = countPerSecond([&threads] { return threads.calls(); });
    // Sends all the threads back to waiting before an instance slice can follow.
    threads.activate(0);
    return rate;
}

void Scaling(benchmark::State& state) {
    const std::string script = scriptPath("work.lua");
    // Comes before any instance or bare thread is made, so none of them runs during the
    // calibration and all of them are made with the final loop count.
    calibrateWork(script);
    const auto solution = benchSolution();
    // Both sets and the bare threads live through the whole run, which lets the slices alternate
    // without setup costs between them.
    Instances distinct = makeInstances(script, solution, false);
    Instances oneKey = makeInstances(script, solution, true);
    BareLuaThreads bare(kWide, script, "initWorker", "work");
    Samples samples;
    for (auto _ : state) {
        samples = interleave(kVariants, [&](int variant) {
            switch (variant) {
                case kOneInstance:
                    return instanceStepsPerSecond(distinct, 1);
                case kEightInstances:
                    return instanceStepsPerSecond(distinct, kWide);
                case kOneBare:
                    return bareCallsPerSecond(bare, 1);
                case kEightBare:
                    return bareCallsPerSecond(bare, kWide);
                default:
                    return instanceStepsPerSecond(oneKey, kWide);
            }
        });
    }
    // Divides the instances' gain by the bare threads' gain, which takes out what the machine
    // itself loses at eight threads. If instances go from 400k to 2.8M steps (7.0) and bare
    // threads from 450k to 3.6M calls (8.0), the result is 0.875, under the 0.95 bound.
    const auto scalingAgainstBare = [](Variant wide) {
        return [wide](const std::vector<double>& rate) {
            return (rate[wide] / rate[kOneInstance]) / (rate[kEightBare] / rate[kOneBare]);
        };
    };
    const Spread distinctKeys =
        spreadOf(perRepetition(samples, scalingAgainstBare(kEightInstances)));
    // The shared-name set has no single-instance slice of its own, so it is compared with the same
    // kOneInstance rate as the distinct set.
    const Spread sameKey = spreadOf(perRepetition(samples, scalingAgainstBare(kEightSameKey)));
    const auto scaling = [](Variant wide, Variant one) {
        return [wide, one](const std::vector<double>& rate) { return rate[wide] / rate[one]; };
    };
    // Ratios are formed within each repetition before their spread is taken, so a change in
    // machine speed between repetitions largely cancels out.
    reportFigure(state, "inst8/inst1",
                 spreadOf(perRepetition(samples, scaling(kEightInstances, kOneInstance))), false);
    reportFigure(state, "bare8/bare1",
                 spreadOf(perRepetition(samples, scaling(kEightBare, kOneBare))), false);
    reportFigure(state, "inst1_steps/s", spreadOf(samples[kOneInstance]), false);
    reportFigure(state, "bare1_calls/s", spreadOf(samples[kOneBare]), false);
    reportFigure(state, "vs_bare", distinctKeys);
    reportFigure(state, "one_key_vs_bare", sameKey);
    labelVerdicts(state, {verdict("8 instances vs bare", distinctKeys, {Bound::AtLeast, 0.95}),
                          verdict("one key", sameKey, {Bound::AtLeast, 0.95})});
}
// One iteration is enough because interleave already repeats the slices; another would overwrite
// the samples of the one before.
BENCHMARK(Scaling)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::qx::bench
