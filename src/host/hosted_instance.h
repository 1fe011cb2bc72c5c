#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "instance_identity.h"
#include "qx/iface/instance.h"
#include "solution_folder.h"

namespace tavrin::qx {

// The one instance the host runs, made through the core's factories as the runtime's instance
// controller would make it. The host is its only lasting owner. Ending its life stops it and lets
// it go only once no detached thread of the plug-in is left that could still reach it.
class HostedInstance {
public:
    // Made, initialised, named, configured (the instance configuration over the solution's base
    // configuration, or the base configuration alone) and given the solution's instance script.
    static tl::expected<HostedInstance, std::string> prepare(
        const SolutionFolder& folder, const InstanceIdentity& identity,
        const std::optional<std::filesystem::path>& configFile);

    HostedInstance(HostedInstance&& other) noexcept = default;
    HostedInstance& operator=(HostedInstance&&) = delete;
    HostedInstance(const HostedInstance&) = delete;
    HostedInstance& operator=(const HostedInstance&) = delete;
    ~HostedInstance();

    // Fails as well when the instance script brought no worker up: nothing would ever step.
    tl::expected<void, std::string> start();
    // Also waits until the events the instance posted have been delivered.
    void stop();

    iface::Instance& instance() const { return *instance_; }

private:
    explicit HostedInstance(std::shared_ptr<iface::Instance> instance);

    std::shared_ptr<iface::Instance> instance_;
};

}  // namespace tavrin::qx
