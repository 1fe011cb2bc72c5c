// What a worker step of an instance of a solution costs when its run function does nothing,
// against a bare lua_pcall of the same function and against the lean model of the step's
// bookkeeping (lean_step_model.h). All three run on one processor in interleaved slices: the
// worker steps while this thread sleeps, and the instance is paused while this thread runs the
// anchors.

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <thread>

#include <sol/sol.hpp>

#include "bench_instances.h"
#include "bench_support.h"
#include "lean_step_model.h"

namespace tavrin::qx::bench {
namespace {

enum Variant { kWorker, kBare, kLean, kVariants };

double workerNsPerStep(SteppingInstance& worker) {
    worker.resume();
    std::this_thread::sleep_for(runShape().settle);
    const auto stepsBefore = worker.steps();
    const auto start = Clock::now();
    std::this_thread::sleep_for(runShape().slice);
    const auto stepsAfter = worker.steps();
    const auto end = Clock::now();
    worker.pause();
    std::this_thread::sleep_for(runShape().settle);
    return nanosecondsBetween(start, end) / static_cast<double>(stepsAfter - stepsBefore);
}

void StepCost(benchmark::State& state) {
    const PinnedScope pinned;
    const std::string script = scriptPath("step.lua");
    const auto solution = benchSolution();
    SteppingInstance worker("bench-step", script, "initWorker", "run", solution);
    const auto engine = preparedEngine(script);
    const auto handle = engine->acquireState();
    lua_State* L = handle->lua_state();
    lua_getglobal(L, "run");
    const int runRef = luaL_ref(L, LUA_REGISTRYINDEX);
    LeanStepModel model(L, runRef);
    lua_Integer argument = 0;
    const auto bareCall = [&] {
        lua_rawgeti(L, LUA_REGISTRYINDEX, runRef);
        lua_pushinteger(L, ++argument);
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
            throw std::runtime_error("the bare call failed");
        }
        lua_pop(L, 1);
    };
    Samples samples;
    for (auto _ : state) {
        samples = interleave(kVariants, [&](int variant) {
            switch (variant) {
                case kWorker:
                    return workerNsPerStep(worker);
                case kBare:
                    return nanosecondsPerCall(bareCall);
                default:
                    return nanosecondsPerCall([&model] { (void)model.pass(); });
            }
        });
    }
    luaL_unref(L, LUA_REGISTRYINDEX, runRef);
    const auto ratio = [](Variant over) {
        return [over](const std::vector<double>& ns) { return ns[kWorker] / ns[over]; };
    };
    const Spread vsBare = spreadOf(perRepetition(samples, ratio(kBare)));
    const Spread vsLean = spreadOf(perRepetition(samples, ratio(kLean)));
    reportFigure(state, "step_ns", spreadOf(samples[kWorker]), false);
    reportFigure(state, "bare_ns", spreadOf(samples[kBare]), false);
    reportFigure(state, "lean_ns", spreadOf(samples[kLean]), false);
    reportFigure(state, "step/bare", vsBare, false);
    reportFigure(state, "step/lean", vsLean);
    labelVerdicts(state, {verdict("step/lean", vsLean, {Bound::AtMost, 1.05})});
}
BENCHMARK(StepCost)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::qx::bench
