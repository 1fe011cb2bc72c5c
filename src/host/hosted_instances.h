#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "hosted_controller.h"
#include "instance_sources.h"
#include "stop_signals.h"

namespace tavrin::qx {

// The instances of one run. The runtime counts as running while this lives: an automatic start
// thread makes one last attempt while it is being ended, and no start may succeed by then.
// Ending it lets every controller go and then waits until no detached thread of the plug-in is
// left that could still reach one. Stopping, or ending it, begins the host's stop, which a second
// stop signal or the stop timeout cuts short.
class HostedInstances {
public:
    explicit HostedInstances(StopSignals& signals);
    ~HostedInstances();
    HostedInstances(const HostedInstances&) = delete;
    HostedInstances& operator=(const HostedInstances&) = delete;

    // Every configuration is read before the first instance starts, so that a bad one is
    // refused before any script runs. A stop signal ends the start-up early, without an error.
    tl::expected<void, std::string> start(const std::vector<InstanceSource>& sources);

    std::size_t size() const { return controllers_.size(); }
    // One status line per instance.
    void report(std::chrono::seconds elapsed);
    // False once no instance is loaded and none is to be restarted automatically.
    bool anyMayRun();
    // Stops every instance and prints its summary; false when one had stopped by itself, would
    // not stop, or had gone wrong.
    bool stopAll();

private:
    StopSignals& signals_;
    std::vector<HostedController> controllers_;
    // Each controller's place in the signals' stop progress.
    std::vector<std::size_t> tokens_;
};

}  // namespace tavrin::qx
