// Events delivered to one event worker through the core's bus, against a bare queue with a
// condition variable making the same Lua call (bare_event_queue.h):
// - throughput with a live poster, which keeps at most kWindow events in flight so that the
//   figure is the delivery rate and not the growth of a backlog;
// - the cost per event of draining a queue that was filled while delivery was held (by an event
//   to a second event worker that waits at the benchmark's gate), with the delivering thread
//   pinned.
// The callback does next to nothing (scripts/events.lua), so the figures are the delivery's own.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <functional>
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

constexpr std::int64_t kWindow = 8192;
constexpr int kPostBatch = 64;
constexpr double kTargetEventsPerSecond = 3e6;
constexpr double kTargetDrainNs = 150.0;

enum Variant { kBusRate, kBareRate, kBusDrain, kBareDrain, kVariants };

int queuedEvents() {
    return runShape().quick ? 2'000 : 50'000;
}

// How an event reaches the callback: posting and draining on one side, the bus or the bare
// queue.
struct Route {
    std::function<void()> postEvent;
    std::function<void()> postGate;
    std::function<void()> drain;
};

double eventsPerSecond(const Route& route) {
    deliveries::setPinned(false);
    route.postGate();
    std::atomic<bool> posting{true};
    const std::uint64_t base = deliveries::total();
    std::jthread poster([&] {
        // Signed: the count comes in steps of 64 and may run a little ahead of the posts.
        std::int64_t posted = 0;
        while (posting.load(std::memory_order_relaxed)) {
            const auto delivered = static_cast<std::int64_t>(deliveries::total() - base);
            if (posted - delivered >= kWindow) {
                std::this_thread::yield();
                continue;
            }
            for (int batch = 0; batch < kPostBatch; ++batch) {
                route.postEvent();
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
    route.drain();
    return static_cast<double>(after - before) / secondsBetween(start, end);
}

double drainNsPerEvent(const Route& route) {
    deliveries::setPinned(true);
    deliveries::shutGate();
    route.postGate();
    deliveries::waitUntilHeld();
    const int events = queuedEvents();
    for (int posted = 0; posted < events; ++posted) {
        route.postEvent();
    }
    const auto start = Clock::now();
    deliveries::openGate();
    route.drain();
    const auto end = Clock::now();
    return nanosecondsBetween(start, end) / events;
}

void EventDelivery(benchmark::State& state) {
    const std::string script = scriptPath("events.lua");
    const std::string topic = "bench";
    const std::string gateTopic = "bench-gate";
    const std::string callbackFn = "onEvent";
    const std::string gateFn = "onGate";
    const auto instance = loadedInstance("bench-events", script);
    if (!instance->lua()->createEventWorker("initEvents", callbackFn, topic) ||
        !instance->lua()->createEventWorker("initEvents", gateFn, gateTopic)) {
        throw std::runtime_error("cannot make the benchmark event workers");
    }
    const auto value = std::make_shared<KValue>(1);
    const Uuid id = instance->getInstanceId();
    const Route bus{[&] { (void)api::events::postEvent(value, std::string(), id, topic); },
                    [&] { (void)api::events::postEvent(value, std::string(), id, gateTopic); },
                    [] { (void)api::events::drain(); }};
    BareEventQueue bare(script);
    const Route bareRoute{[&] {
                              bare.post(value, {&callbackFn, &topic});
                          },
                          [&] {
                              bare.post(value, {&gateFn, &gateTopic});
                          },
                          [&bare] { bare.drain(); }};
    Samples samples;
    for (auto _ : state) {
        samples = interleave(kVariants, [&](int variant) {
            switch (variant) {
                case kBusRate:
                    return eventsPerSecond(bus);
                case kBareRate:
                    return eventsPerSecond(bareRoute);
                case kBusDrain:
                    return drainNsPerEvent(bus);
                default:
                    return drainNsPerEvent(bareRoute);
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
