#include <utility>

#include "fault_injection.h"
#include "qx/thread.h"
#include "thread_registry.h"

namespace tavrin::qx::api::thread {
namespace {

using internal::ThreadRegistry;
using testing::CoreCall;

}  // namespace

std::atomic<int> detachedThreadCount{0};

ThreadRegistrationScope::ThreadRegistrationScope(std::thread::id thread,
                                                 std::uint64_t token) noexcept
    : thread_(thread), token_(token) {}

ThreadRegistrationScope::~ThreadRegistrationScope() {
    release();
}

ThreadRegistrationScope::ThreadRegistrationScope(ThreadRegistrationScope&& other) noexcept
    : thread_(other.thread_), token_(std::exchange(other.token_, 0)) {}

ThreadRegistrationScope& ThreadRegistrationScope::operator=(
    ThreadRegistrationScope&& other) noexcept {
    if (this != &other) {
        release();
        thread_ = other.thread_;
        token_ = std::exchange(other.token_, 0);
    }
    return *this;
}

void ThreadRegistrationScope::release() noexcept {
    if (token_ != 0) {
        ThreadRegistry::instance().remove(thread_, std::exchange(token_, 0));
    }
}

expected<void> registerThread(ThreadType type, int number, std::weak_ptr<iface::Instance> instance,
                              const std::string& label) {
    if (auto fault = internal::injectedFault(CoreCall::RegisterThread, type); !fault) {
        return fault;
    }
    auto token = ThreadRegistry::instance().push({type, number, label}, instance);
    if (!token) {
        return unexpected(token.error());
    }
    return {};
}

expected<void> registerThread(std::thread&& thread, ThreadType type, int number,
                              const std::string& label) {
    std::thread taken = std::move(thread);
    std::optional<std::error_code> refusal;
    if (auto fault = internal::injectedFault(CoreCall::RegisterThread, type); !fault) {
        refusal = fault.error();
    }
    return ThreadRegistry::instance().adopt(std::move(taken), {type, number, label}, refusal);
}

expected<ThreadRegistrationScope> registerThreadScoped(ThreadType type, int number,
                                                       const std::string& label) {
    if (auto fault = internal::injectedFault(CoreCall::RegisterThreadScoped, type); !fault) {
        return unexpected(fault.error());
    }
    auto token = ThreadRegistry::instance().push({type, number, label}, {});
    if (!token) {
        return unexpected(token.error());
    }
    return ThreadRegistrationScope(std::this_thread::get_id(), *token);
}

expected<void> unregisterThread() {
    if (auto fault = internal::injectedFault(CoreCall::UnregisterThread); !fault) {
        return fault;
    }
    ThreadRegistry::instance().popTop();
    return {};
}

expected<void> waitForThreads(const std::weak_ptr<iface::Instance>& instance, ThreadType type) {
    if (auto fault = internal::injectedFault(CoreCall::WaitForThreads, type); !fault) {
        return fault;
    }
    return ThreadRegistry::instance().waitForAll(instance, type);
}

expected<void> waitForThread(std::thread::id id) {
    if (auto fault = internal::injectedFault(CoreCall::WaitForThread); !fault) {
        return fault;
    }
    return ThreadRegistry::instance().waitFor(id);
}

bool current::isWorkerThread() {
    return ThreadRegistry::instance().isRegistered();
}

std::weak_ptr<iface::Instance> current::instance() {
    return ThreadRegistry::instance().registeredAssociation();
}

std::vector<ThreadInfo> snapshot() {
    return ThreadRegistry::instance().snapshot();
}

void shutdown() {
    ThreadRegistry::instance().shutdown();
}

}  // namespace tavrin::qx::api::thread
