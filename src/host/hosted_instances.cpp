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

HostedInstances::HostedInstances(StopSignals& signals) : signals_(signals) {
    api::setRunning(true);
}

HostedInstances::~HostedInstances() {
    signals_.beginStop();
    api::setRunning(false);
    controllers_.clear();
    waitForDetachedThreads();
}

tl::expected<void, std::string> HostedInstances::start(const std::vector<InstanceSource>& sources) {
    for (const InstanceSource& source : sources) {
        if (signals_.received()) {
            return {};
        }
        auto opened = HostedController::open(source);
        if (!opened) {
            return tl::unexpected(opened.error());
        }
        tokens_.push_back(signals_.progress().add(opened->displayName()));
        controllers_.push_back(std::move(*opened));
    }
    for (HostedController& controller : controllers_) {
        if (signals_.received()) {
            return {};
        }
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
    signals_.beginStop();
    bool allStopped = true;
    for (std::size_t index = 0; index < controllers_.size(); ++index) {
        signals_.progress().stopping(tokens_[index]);
        allStopped = controllers_[index].stop() && allStopped;
        signals_.progress().stopped(tokens_[index]);
    }
    return allStopped;
}

}  // namespace tavrin::qx
