// How long `start` of an instance that makes eight workers takes to return, against the time
// its scripts take when run directly: eight worker states made and prepared, each running its
// init function, one after the other as `start` makes them. Starts and direct runs alternate.

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include <sol/sol.hpp>

#include "bench_instances.h"
#include "bench_support.h"

namespace tavrin::qx::bench {
namespace {

constexpr int kWorkers = 8;
constexpr double kAllowanceMs = 5.0;

enum Variant { kStart, kScripts, kVariants };

double startMs(InstanceImpl& instance) {
    const auto begin = Clock::now();
    const bool started = instance.start().has_value();
    const auto end = Clock::now();
    if (!started || !instance.stop()) {
        throw std::runtime_error("cannot start and stop the benchmark instance");
    }
    waitForDetachedThreads();
    return nanosecondsBetween(begin, end) / 1e6;
}

double scriptsMs(const std::string& script) {
    const auto begin = Clock::now();
    for (int made = 0; made < kWorkers; ++made) {
        const auto engine = preparedEngine(script);
        const auto handle = engine->acquireState();
        const sol::protected_function init = handle.state()["initWorker"];
        if (!init(sol::lua_nil).valid()) {
            throw std::runtime_error("a worker's init function failed");
        }
    }
    return nanosecondsBetween(begin, Clock::now()) / 1e6;
}

void StartLatency(benchmark::State& state) {
    const std::string script = scriptPath("start.lua");
    const auto instance = loadedInstance("bench-start", script);
    Samples samples;
    for (auto _ : state) {
        samples = interleave(kVariants, [&](int variant) {
            return variant == kStart ? startMs(*instance) : scriptsMs(script);
        });
    }
    const Spread beyondScripts = spreadOf(perRepetition(
        samples, [](const std::vector<double>& ms) { return ms[kStart] - ms[kScripts]; }));
    reportFigure(state, "start_ms", spreadOf(samples[kStart]), false);
    reportFigure(state, "scripts_ms", spreadOf(samples[kScripts]), false);
    reportFigure(state, "beyond_scripts_ms", beyondScripts);
    labelVerdicts(
        state, {verdict("start beyond scripts ms", beyondScripts, {Bound::AtMost, kAllowanceMs})});
}
BENCHMARK(StartLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::qx::bench
