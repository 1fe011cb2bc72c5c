#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/iface/instance_controller.h"

namespace tavrin::qx {

// What a user watching an instance wants to see: its state, its steps per second, the scalar
// values its scripts keep in the state tree and what reached its output sink. Nothing
// downstream consumes the output sink in this host, so the monitor drains it. The instance is
// reached through its controller and held only while it is looked at, so that the controller
// stays its only lasting owner and can unload it at any time. An instance seen failed, or paused
// after an error was logged on one of its threads, has gone wrong; the error is named.
class StatusMonitor {
public:
    explicit StatusMonitor(iface::InstanceController& controller);

    std::string statusLine(std::chrono::seconds elapsed);
    // Keeps the instance's values for the summary; false when no instance is loaded.
    bool finalLook();
    // The values of the last look at a loaded instance.
    std::string summary(std::string_view ending) const;
    // How the instance went wrong, once a look has seen it.
    const std::optional<std::string>& fault() const { return fault_; }
    // The last error logged on one of the instance's threads.
    std::optional<std::string> lastError() const;

private:
    struct Look {
        std::size_t count = 0;
        pKValue last;
        std::string state;
    };

    Look look(iface::Instance& instance);
    // Failed, or paused after an error was logged; with the error.
    std::optional<std::string> faultIn(InstanceState state) const;

    iface::InstanceController& controller_;
    const std::string instanceId_;
    std::optional<std::string> fault_;
    // Paths in the state tree and their values as text.
    std::vector<std::pair<std::string, std::string>> values_;
    std::size_t outputs_ = 0;
};

}  // namespace tavrin::qx
