// getConfigValue and setConfigValue of a scalar through the `instance` usertype, on a worker
// thread against instance:isRunning() there, and the same calls on a host thread (this one,
// through an `instance` value made for a host state) against the worker's. The worker and this
// thread share one processor; the instance is paused while this thread measures.

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <thread>

#include <sol/sol.hpp>

#include "bench_instances.h"
#include "bench_lua_module.h"
#include "bench_support.h"
#include "instance_impl_lua.h"

namespace tavrin::qx::bench {
namespace {

constexpr double kTargetWorkerNs = 200.0;
constexpr double kTargetHostOverWorker = 1.3;

// The operation numbers of config.lua.
enum Operation { kIsRunning, kGet, kSet, kOperations };
enum Side { kWorker, kHost };

// Variants 0 to 2 are the worker's operations and 3 to 5 the host's in the same order: variant 4
// is 4 % 3 = 1, kGet, on the host side.
Operation operationOf(int variant) {
    return static_cast<Operation>(variant % kOperations);
}

Side sideOf(int variant) {
    return variant < kOperations ? kWorker : kHost;
}

double onWorker(SteppingInstance& worker, Operation operation) {
    // Opened before the worker resumes, so that its first timed round already finds the slot.
    const int slot = slots::open(operation);
    worker.resume();
    // The settling time is added to the slice because a resumed worker may start late: 20 + 200 =
    // 220 ms in a full run.
    std::this_thread::sleep_for(runShape().settle + runShape().slice);
    slots::close();
    worker.pause();
    // Gives a round still under way time to finish and be recorded before the mean is read, and
    // lets the worker come to rest before the host's turn on the same processor.
    std::this_thread::sleep_for(runShape().settle);
    return slots::nanosecondsPerCall(slot);
}

double onHost(const sol::protected_function& timeRound, const sol::object& instance,
              Operation operation) {
    // The loop below only keeps the rounds going for one slice. Its own result is dropped, and the
    // figure returned is what the script recorded in this slot.
    const int slot = slots::open(operation);
    (void)nanosecondsPerCall([&] {
        // A Lua error in a protected call comes back as an invalid result, so it has to be turned
        // into an exception here or the slice would go on with failing rounds.
        if (!timeRound(instance).valid()) {
            throw std::runtime_error("a timed round failed on the host thread");
        }
    });
    slots::close();
    return slots::nanosecondsPerCall(slot);
}

void ConfigAccess(benchmark::State& state) {
    // Comes before anything is started: on Linux a new thread inherits its creator's affinity, so
    // threads that this one creates begin on the same processor.
    const PinnedScope pinned;
    const std::string script = scriptPath("config.lua");
    SteppingInstance worker("bench-config", script, "initWorker", "runRounds");
    // The host side gets an engine of its own. The Lua values below refer to its state, so they
    // are declared after it and destroyed before it.
    const auto engine = preparedEngine(script);
    const auto handle = engine->acquireState();
    sol::state_view& lua = handle.state();
    const sol::object hostInstance = internal::makeInstanceValue(lua.lua_state(), worker.shared());
    const sol::protected_function timeRound = lua["timeRound"];
    // The value that getConfigValue reads is there before the first round.
    (void)onHost(timeRound, hostInstance, kSet);
    Samples samples;
    for (auto _ : state) {
        samples = interleave(2 * kOperations, [&](int variant) {
            return sideOf(variant) == kWorker
                       ? onWorker(worker, operationOf(variant))
                       : onHost(timeRound, hostInstance, operationOf(variant));
        });
    }
    // Builds a figure over one repetition's row of six variants. For the get ratio, a host time of
    // 180 ns at index 4 over a worker time of 150 ns at index 1 gives 1.2, within the target of
    // 1.3.
    const auto ratio = [](int over, int under) {
        return [over, under](const std::vector<double>& ns) { return ns[over] / ns[under]; };
    };
    // Plain operation numbers index the worker's samples, since its variants come first; the
    // host's need kOperations added.
    const Spread getNs = spreadOf(samples[kGet]);
    const Spread setNs = spreadOf(samples[kSet]);
    const Spread hostGet = spreadOf(perRepetition(samples, ratio(kOperations + kGet, kGet)));
    const Spread hostSet = spreadOf(perRepetition(samples, ratio(kOperations + kSet, kSet)));
    const Spread hostIsRunning =
        spreadOf(perRepetition(samples, ratio(kOperations + kIsRunning, kIsRunning)));
    reportFigure(state, "get_ns", getNs);
    reportFigure(state, "set_ns", setNs);
    reportFigure(state, "isRunning_ns", spreadOf(samples[kIsRunning]), false);
    reportFigure(state, "get/isRunning", spreadOf(perRepetition(samples, ratio(kGet, kIsRunning))),
                 false);
    reportFigure(state, "host/worker_get", hostGet, false);
    reportFigure(state, "host/worker_set", hostSet, false);
    reportFigure(state, "host/worker_isRunning", hostIsRunning, false);
    // The cost relative to isRunning is only reported; the verdicts cover the two worker times and
    // the three host ratios.
    labelVerdicts(
        state,
        {verdict("get ns", getNs, {Bound::AtMost, kTargetWorkerNs}),
         verdict("set ns", setNs, {Bound::AtMost, kTargetWorkerNs}),
         verdict("host/worker get", hostGet, {Bound::AtMost, kTargetHostOverWorker}),
         verdict("host/worker set", hostSet, {Bound::AtMost, kTargetHostOverWorker}),
         verdict("host/worker isRunning", hostIsRunning, {Bound::AtMost, kTargetHostOverWorker})});
}
// One iteration is enough because interleave() repeats by itself, and a further one would
// overwrite the samples of the one before.
BENCHMARK(ConfigAccess)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::qx::bench
