/*
 * Paces the run in one-second ticks, each a wait that a stop signal can cut short, followed by a
 * status report and a check that something can still run. Whichever ending comes first supplies
 * the reason, with the time measured from the start.
 */
#include "run_loop.h"

namespace tavrin::qx {
namespace {

using Clock = std::chrono::steady_clock;

std::string interruptedBy(int signal) {
    return "interrupted by " + signalName(signal);
}

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

RunOutcome runInstances(HostedInstances& instances, const StopSignals& signals,
                        std::chrono::seconds runTime) {
    const auto start = Clock::now();
    const bool forever = runTime.count() == 0;
    // Deadlines count from the start and not from the last wake-up, so time spent reporting does
    // not add up: a run time of 3 s reports at 1, 2 and 3 s.
    for (std::chrono::seconds tick{1}; forever || tick <= runTime; ++tick) {
        if (const auto signal = signals.waitUntil(start + tick)) {
            return {interruptedBy(*signal), since(start)};
        }
        instances.report(tick);
        if (!instances.anyMayRun()) {
            return {"every instance has stopped", since(start)};
        }
    }
    return {"time is up", since(start)};
}

}  // namespace tavrin::qx
