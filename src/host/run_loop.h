#pragma once

#include <chrono>
#include <string>

#include "hosted_instances.h"
#include "stop_signals.h"

namespace tavrin::qx {

struct RunOutcome {
    std::string reason;
    std::chrono::milliseconds elapsed{0};
};

// Lets the started instances run for `runTime` (forever when zero) with status lines each
// second; a stop signal, or the end of every instance, ends the run early. The instances are
// left as they are.
RunOutcome runInstances(HostedInstances& instances, const StopSignals& signals,
                        std::chrono::seconds runTime);

}  // namespace tavrin::qx
