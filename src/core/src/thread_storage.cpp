#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <utility>

#include "fault_injection.h"
#include "qx/thread.h"
#include "thread_registry.h"

namespace tavrin::qx::api::thread {
namespace {

using testing::CoreCall;

struct ThreadStorage {
    std::weak_ptr<iface::Instance> instance;
    std::weak_ptr<iface::Solution> solution;
    StorageType storage = StorageType::Unset;
};

ThreadStorage& storage() {
    thread_local ThreadStorage perThread;
    return perThread;
}

bool isStorageType(StorageType storage) {
    return storage == StorageType::Solution || storage == StorageType::Unset;
}

// The index-th processor of `allowed`, counting only the processors in the set.
int nthAllowedCpu(const cpu_set_t& allowed, unsigned index) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed) && index-- == 0) {
            return cpu;
        }
    }
    return -1;
}

}  // namespace

// A thread delivering events sets the same instance for every event: an unchanged one is
// left in place rather than copied, which would touch its shared count twice.
expected<void> setActiveInstance(const std::weak_ptr<iface::Instance>& instance) {
    if (auto fault = internal::injectedFault(CoreCall::SetActiveInstance); !fault) {
        return fault;
    }
    internal::ThreadRegistry::instance().associate(instance);
    std::weak_ptr<iface::Instance>& active = storage().instance;
    if (active.owner_before(instance) || instance.owner_before(active)) {
        active = instance;
    }
    return {};
}

expected<void> setActiveSolution(std::weak_ptr<iface::Solution> solution) {
    if (auto fault = internal::injectedFault(CoreCall::SetActiveSolution); !fault) {
        return fault;
    }
    storage().solution = std::move(solution);
    return {};
}

std::weak_ptr<iface::Instance> activeInstance() {
    return storage().instance;
}

std::weak_ptr<iface::Solution> activeSolution() {
    return storage().solution;
}

expected<StorageType> getThreadStorage() {
    if (auto fault = internal::injectedFault(CoreCall::GetThreadStorage); !fault) {
        return unexpected(fault.error());
    }
    return storage().storage;
}

expected<void> setThreadStorage(StorageType kind) {
    if (auto fault = internal::injectedFault(CoreCall::SetThreadStorage); !fault) {
        return fault;
    }
    if (!isStorageType(kind)) {
        return unexpected(QXErrc::InvalidArgument);
    }
    storage().storage = kind;
    return {};
}

expected<void> pinOnCpuCore() {
    if (auto fault = internal::injectedFault(CoreCall::PinOnCpuCore); !fault) {
        return fault;
    }
    static std::atomic<unsigned> nextCpu{0};
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) == 0) {
        return unexpected(QXErrc::OperationFailed);
    }
    const unsigned index = nextCpu.fetch_add(1) % static_cast<unsigned>(CPU_COUNT(&allowed));
    const int cpu = nthAllowedCpu(allowed, index);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    CPU_SET(cpu, &chosen);
    if (pthread_setaffinity_np(pthread_self(), sizeof(chosen), &chosen) != 0) {
        return unexpected(QXErrc::OperationFailed);
    }
    return {};
}

void setPerformanceMode(Affinity) {}

void setPerformanceModeTh(Affinity, std::thread&) {}

}  // namespace tavrin::qx::api::thread
