#include "hosted_instances.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "console.h"
#include "qx/system.h"
#include "qx/thread.h"

namespace tavrin::qx {
namespace {

constexpr std::chrono::milliseconds kDetachedPoll{5};

void waitForDetachedThreads() {
    while (api::thread::detachedThreadCount.load() > 0) {
        std::this_thread::sleep_for(kDetachedPoll);
    }
}

}  // namespace

HostedInstances::HostedInstances() {
    api::setRunning(true);
}

HostedInstances::~HostedInstances() {
    api::setRunning(false);
    controllers_.clear();
    waitForDetachedThreads();
}

tl::expected<void, std::string> HostedInstances::start(const std::vector<InstanceSource>& sources) {
    for (const InstanceSource& source : sources) {
        auto opened = HostedController::open(source);
        if (!opened) {
            return tl::unexpected(opened.error());
        }
        controllers_.push_back(std::move(*opened));
    }
    for (HostedController& controller : controllers_) {
        if (auto started = controller.start(); !started) {
            return started;
        }
    }
    return {};
}

void HostedInstances::report(std::chrono::seconds elapsed) {
    for (HostedController& controller : controllers_) {
        printLine(controller.monitor().statusLine(elapsed));
    }
}

bool HostedInstances::anyMayRun() {
    return std::any_of(controllers_.begin(), controllers_.end(),
                       [](HostedController& controller) { return controller.mayStillRun(); });
}

bool HostedInstances::stopAll() {
    // Nothing may start again, not even automatically, once the host has begun to stop.
    api::setRunning(false);
    bool allStopped = true;
    for (HostedController& controller : controllers_) {
        allStopped = controller.stop() && allStopped;
    }
    return allStopped;
}

}  // namespace tavrin::qx
