// Events delivered to one event worker through the core's bus, against a bare queue with a
// condition variable making the same Lua call (bare_event_queue.h):
// - throughput with a live poster, which keeps at most kWindow events in flight so that the
//   figure is the delivery rate and not the growth of a backlog;
// - the cost per event of draining a queue that was filled while delivery was held, with the
//   delivering thread pinned.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bare_event_queue.h"
#include "bench_instances.h"
#include "bench_lua_module.h"
#include "bench_support.h"
#include "qx/events.h"

namespace tavrin::qx::bench {
namespace {

constexpr std::uint64_t kWindow = 8192;
constexpr int kPostBatch = 64;
constexpr double kTargetEventsPerSecond = 3e6;
constexpr double kTargetDrainNs = 150.0;

enum Variant { kBusRate, kBareRate, kBusDrain, kBareDrain, kVariants };

int queuedEvents() {
    return runShape().quick ? 2'000 : 50'000;
}

template <class Post, class Drain>
double eventsPerSecond(Post&& post, Drain&& drain) {
    std::atomic<bool> posting{true};
    const std::uint64_t base = deliveries::total();
    std::jthread poster([&] {
        std::uint64_t posted = 0;
        while (posting.load(std::memory_order_relaxed)) {
            if (posted - (deliveries::total() - base) >= kWindow) {
                std::this_thread::yield();
                continue;
            }
            for (int batch = 0; batch < kPostBatch; ++batch) {
                post();
            }
            posted += kPostBatch;
        }
    });
    std::this_thread::sleep_for(runShape().settle);
    const std::uint64_t before = deliveries::total();
    const auto start = Clock::now();
    std::this_thread::sleep_for(runShape().slice);
    const std::uint64_t after = deliveries::total();
    const auto end = Clock::now();
    posting = false;
    poster.join();
    drain();
    return static_cast<double>(after - before) / secondsBetween(start, end);
}

template <class Post, class Drain>
double drainNsPerEvent(Post&& post, Drain&& drain) {
    deliveries::setPinned(true);
    deliveries::shutGate();
    post();
    deliveries::waitUntilHeld();
    const int events = queuedEvents();
    for (int posted = 0; posted < events; ++posted) {
        post();
    }
    const auto start = Clock::now();
    deliveries::openGate();
    drain();
    const auto end = Clock::now();
    deliveries::setPinned(false);
    return nanosecondsBetween(start, end) / events;
}

void EventDelivery(benchmark::State& state) {
    const std::string script = scriptPath("events.lua");
    const std::string topic = "bench";
    const auto instance = loadedInstance("bench-events", script);
    if (!instance->lua()->createEventWorker("initEvents", "onEvent", topic)) {
        throw std::runtime_error("cannot make the benchmark event worker");
    }
    const auto value = std::make_shared<KValue>(1);
    const Uuid id = instance->getInstanceId();
    const auto busPost = [&] { (void)api::events::postEvent(value, std::string(), id, topic); };
    const auto busDrain = [] { (void)api::events::drain(); };
    BareEventQueue bare(script, "onEvent", topic);
    const auto barePost = [&] { bare.post(value); };
    const auto bareDrain = [&bare] { bare.drain(); };
    Samples samples;
    for (auto _ : state) {
        samples = interleave(kVariants, [&](int variant) {
            switch (variant) {
                case kBusRate:
                    return eventsPerSecond(busPost, busDrain);
                case kBareRate:
                    return eventsPerSecond(barePost, bareDrain);
                case kBusDrain:
                    return drainNsPerEvent(busPost, busDrain);
                default:
                    return drainNsPerEvent(barePost, bareDrain);
            }
        });
    }
    (void)instance->reset();
    const Spread rate = spreadOf(samples[kBusRate]);
    const Spread drainNs = spreadOf(samples[kBusDrain]);
    const auto ratio = [](Variant over, Variant under) {
        return
            [over, under](const std::vector<double>& value) { return value[over] / value[under]; };
    };
    reportFigure(state, "events/s", rate);
    reportFigure(state, "bare_events/s", spreadOf(samples[kBareRate]), false);
    reportFigure(state, "rate/bare", spreadOf(perRepetition(samples, ratio(kBusRate, kBareRate))),
                 false);
    reportFigure(state, "drain_ns", drainNs);
    reportFigure(state, "bare_drain_ns", spreadOf(samples[kBareDrain]), false);
    reportFigure(state, "drain/bare",
                 spreadOf(perRepetition(samples, ratio(kBusDrain, kBareDrain))), false);
    labelVerdicts(state, {verdict("M events/s", {rate.median / 1e6, rate.min / 1e6, rate.max / 1e6},
                                  {Bound::AtLeast, kTargetEventsPerSecond / 1e6}),
                          verdict("drain ns/event", drainNs, {Bound::AtMost, kTargetDrainNs})});
}
BENCHMARK(EventDelivery)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::qx::bench
