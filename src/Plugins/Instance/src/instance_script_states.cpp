#include "instance_script_states.h"

#include <algorithm>
#include <utility>

namespace tavrin::qx {
namespace {

// Long enough to be forever for a script, short enough that a deadline does not overflow.
constexpr auto kLongestSleep = std::chrono::hours(24 * 365 * 100);

}  // namespace

InstanceScriptStates::StopRequest::StopRequest(std::shared_ptr<InstanceScriptStates> states)
    : states_(std::move(states)) {
    if (states_) {
        states_->beginRequest();
    }
}

InstanceScriptStates::StopRequest::~StopRequest() {
    if (states_) {
        states_->endRequest();
    }
}

InstanceScriptStates::CallbackWait::CallbackWait(std::shared_ptr<InstanceScriptStates> states)
    : states_(std::move(states)) {
    states_->beginWait();
}

InstanceScriptStates::CallbackWait::~CallbackWait() {
    states_->endWait();
}

InstanceScriptStates::StopRequest InstanceScriptStates::requestStop(
    const std::shared_ptr<InstanceScriptStates>& states) {
    return StopRequest(states);
}

InstanceScriptStates::CallbackWait InstanceScriptStates::awaitCallbacks(
    const std::shared_ptr<InstanceScriptStates>& states) {
    return CallbackWait(states);
}

void InstanceScriptStates::addState(lua_State* L, bool isMainState) {
    auto guard = iface::ScriptEngine::guardOf(L);
    if (!guard) {
        return;
    }
    std::lock_guard lock(mutex_);
    std::erase_if(states_, [](const std::weak_ptr<Guard>& state) { return state.expired(); });
    if (interruptDue_) {
        guard->interruptFrom(*interruptDue_);
    }
    if (isMainState) {
        mainState_ = guard;
    }
    states_.push_back(std::move(guard));
}

bool InstanceScriptStates::isMainState(lua_State* L) const {
    const auto guard = iface::ScriptEngine::guardOf(L);
    std::lock_guard lock(mutex_);
    return guard && !guard.owner_before(mainState_) && !mainState_.owner_before(guard);
}

void InstanceScriptStates::sleepFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    const std::uint64_t requestsBefore = requestsMade_;
    stopAsked_.wait_for(lock, std::min<std::chrono::milliseconds>(duration, kLongestSleep),
                        [&] { return stopInForceLocked() || requestsMade_ != requestsBefore; });
}

void InstanceScriptStates::beginRequest() {
    std::vector<std::shared_ptr<Guard>> touched;
    {
        std::lock_guard lock(mutex_);
        ++openRequests_;
        ++requestsMade_;
        if (waits_ > 0) {
            waitsCancelled_ = true;
        }
        settleLocked(touched);
    }
    stopAsked_.notify_all();
}

void InstanceScriptStates::endRequest() {
    std::vector<std::shared_ptr<Guard>> touched;
    std::lock_guard lock(mutex_);
    --openRequests_;
    settleLocked(touched);
}

void InstanceScriptStates::beginWait() {
    std::lock_guard lock(mutex_);
    ++waits_;
}

void InstanceScriptStates::endWait() {
    std::vector<std::shared_ptr<Guard>> touched;
    std::lock_guard lock(mutex_);
    if (--waits_ == 0) {
        waitsCancelled_ = false;
    }
    settleLocked(touched);
}

bool InstanceScriptStates::stopInForceLocked() const {
    return openRequests_ > 0 || waitsCancelled_;
}

// The grace period counts from the first request of an unbroken run of them. The guards are
// handed to the caller, which releases them after our lock: the last reference to a guard may
// close its state, which runs finalizers.
void InstanceScriptStates::settleLocked(std::vector<std::shared_ptr<Guard>>& touched) {
    if (stopInForceLocked() == interruptDue_.has_value()) {
        return;
    }
    if (interruptDue_) {
        interruptDue_.reset();
    } else {
        interruptDue_ = std::chrono::steady_clock::now() + iface::ScriptEngine::kStopGracePeriod;
    }
    for (const auto& state : states_) {
        if (auto guard = state.lock()) {
            if (interruptDue_) {
                guard->interruptFrom(*interruptDue_);
            } else {
                guard->cancelInterrupt();
            }
            touched.push_back(std::move(guard));
        }
    }
}

}  // namespace tavrin::qx
