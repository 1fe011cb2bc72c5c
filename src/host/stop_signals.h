#pragma once

#include <signal.h>

#include <chrono>
#include <optional>

namespace tavrin::qx {

// SIGINT and SIGTERM end the run. They are blocked and taken synchronously by the main thread,
// so no handler ever interrupts the plug-in's code. Threads inherit the mask: make this before
// the first thread starts. The mask is never lifted, so a signal that arrives while the host
// shuts down waits, harmlessly, instead of killing it halfway.
class StopSignals {
public:
    StopSignals();

    // The signal that arrived before `deadline`, if any.
    std::optional<int> waitUntil(std::chrono::steady_clock::time_point deadline) const;

private:
    sigset_t signals_{};
};

}  // namespace tavrin::qx
