#include "fault_injection.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "immortal.h"

namespace tavrin::qx {
namespace {

struct Fault {
    QXErrc error;
    int remaining;
    std::optional<ThreadType> threadType;
};

// The hook is shared so that copying and destroying it (and what it captured) happen outside
// the lock. `armed` mirrors whether `faults` holds anything, so that the core's calls, some of
// them made for every event or step, skip the lock while no test has armed a fault.
struct Seams {
    std::mutex mutex;
    std::map<testing::CoreCall, Fault> faults;
    std::atomic<bool> armed{false};
    internal::SharedStopInstanceHook stopInstanceHook;

    void faultsChangedLocked() { armed.store(!faults.empty()); }
};

Seams& seams() {
    static internal::Immortal<Seams> instance;
    return instance.get();
}

bool matches(const Fault& fault, const std::optional<ThreadType>& threadType) {
    return !fault.threadType || fault.threadType == threadType;
}

}  // namespace

namespace testing {

void setFault(CoreCall call, QXErrc error, int calls, std::optional<ThreadType> threadType) {
    std::lock_guard lock(seams().mutex);
    if (calls == 0) {
        seams().faults.erase(call);
    } else {
        seams().faults.insert_or_assign(call, Fault{error, calls, threadType});
    }
    seams().faultsChangedLocked();
}

void clearFault(CoreCall call) {
    std::lock_guard lock(seams().mutex);
    seams().faults.erase(call);
    seams().faultsChangedLocked();
}

void clearFaults() {
    std::lock_guard lock(seams().mutex);
    seams().faults.clear();
    seams().faultsChangedLocked();
}

ScopedFault::ScopedFault(CoreCall call, QXErrc error, int calls,
                         std::optional<ThreadType> threadType)
    : call_(call) {
    setFault(call, error, calls, threadType);
}

ScopedFault::~ScopedFault() {
    clearFault(call_);
}

void setStopInstanceHook(StopInstanceHook hook) {
    internal::SharedStopInstanceHook installing;
    if (hook) {
        installing = std::make_shared<const StopInstanceHook>(std::move(hook));
    }
    std::lock_guard lock(seams().mutex);
    // The previous hook leaves in `installing`, destroyed after the lock is released.
    std::swap(seams().stopInstanceHook, installing);
}

}  // namespace testing

namespace internal {

expected<void> injectedFault(testing::CoreCall call, std::optional<ThreadType> threadType) {
    if (!seams().armed.load()) {
        return {};
    }
    std::lock_guard lock(seams().mutex);
    auto found = seams().faults.find(call);
    if (found == seams().faults.end() || !matches(found->second, threadType)) {
        return {};
    }
    const QXErrc error = found->second.error;
    if (found->second.remaining > 0 && --found->second.remaining == 0) {
        seams().faults.erase(found);
        seams().faultsChangedLocked();
    }
    return unexpected(error);
}

SharedStopInstanceHook stopInstanceHook() {
    std::lock_guard lock(seams().mutex);
    return seams().stopInstanceHook;
}

}  // namespace internal
}  // namespace tavrin::qx
