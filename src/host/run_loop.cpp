#include "run_loop.h"

#include <csignal>

#include "console.h"

namespace tavrin::qx {
namespace {

using Clock = std::chrono::steady_clock;

std::string interruptedBy(int signal) {
    return std::string("interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM");
}

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

RunOutcome runInstance(iface::Instance& instance, StatusMonitor& monitor,
                       const StopSignals& signals, std::chrono::seconds runTime) {
    const auto start = Clock::now();
    const bool forever = runTime.count() == 0;
    for (std::chrono::seconds tick{1}; forever || tick <= runTime; ++tick) {
        if (const auto signal = signals.waitUntil(start + tick)) {
            return {interruptedBy(*signal), false, since(start)};
        }
        printLine(monitor.statusLine(tick));
        if (instance.getState() == InstanceState::Failed) {
            return {"the instance failed", true, since(start)};
        }
    }
    return {"time is up", false, since(start)};
}

}  // namespace tavrin::qx
