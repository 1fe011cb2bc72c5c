#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "instance_sources.h"
#include "qx/iface/instance_controller.h"
#include "status_monitor.h"

namespace tavrin::qx {

// One configured instance of the run, driven through the plug-in's instance controller, which
// is the instance's only lasting owner. While this lives the controller is known to the core's
// controller registry, through which the plug-in stops an instance whose workers have all
// ended. Letting it go unloads whatever is still loaded.
class HostedController {
public:
    static tl::expected<HostedController, std::string> open(const InstanceSource& source);

    HostedController(HostedController&& other) noexcept = default;
    HostedController& operator=(HostedController&&) = delete;
    HostedController(const HostedController&) = delete;
    HostedController& operator=(const HostedController&) = delete;
    ~HostedController();

    // Loads and starts the instance, unless its configuration has the controller start it.
    tl::expected<void, std::string> start();
    // Stops and unloads the instance and prints its summary; false when it had already
    // stopped by itself, would not stop, or had gone wrong.
    bool stop();
    std::string displayName() const;

    // Loaded, or to be restarted automatically.
    bool mayStillRun();
    StatusMonitor& monitor() { return monitor_; }

private:
    explicit HostedController(std::shared_ptr<iface::InstanceController> controller);

    std::shared_ptr<iface::InstanceController> controller_;
    StatusMonitor monitor_;
    bool started_ = false;
};

}  // namespace tavrin::qx
