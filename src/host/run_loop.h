#pragma once

#include <chrono>
#include <string>

#include "qx/iface/instance.h"
#include "status_monitor.h"
#include "stop_signals.h"

namespace tavrin::qx {

struct RunOutcome {
    std::string reason;
    bool instanceFailed = false;
    std::chrono::milliseconds elapsed{0};
};

// Lets the started instance run for `runTime` (forever when zero) with a status line each
// second; a stop signal or a failed instance ends the run early. The instance is left running.
RunOutcome runInstance(iface::Instance& instance, StatusMonitor& monitor,
                       const StopSignals& signals, std::chrono::seconds runTime);

}  // namespace tavrin::qx
