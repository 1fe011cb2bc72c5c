#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "qx/iface/instance.h"

namespace tavrin::qx {

// What a user watching a running instance wants to see: its state, its steps per second, the
// scalar values its scripts keep in the state tree and what reached its output sink. Nothing
// downstream consumes the output sink in this host, so the monitor drains it.
class StatusMonitor {
public:
    explicit StatusMonitor(iface::Instance& instance) : instance_(instance) {}

    std::string statusLine(std::chrono::seconds elapsed);
    std::string summary(std::chrono::milliseconds elapsed, std::string_view reason);

private:
    iface::Instance& instance_;
    std::size_t outputs_ = 0;
};

}  // namespace tavrin::qx
