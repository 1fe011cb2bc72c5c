#include "qx/iface/solution_manager.h"

#include <map>
#include <mutex>
#include <utility>

#include "immortal.h"

namespace tavrin::qx::api::solution_manager {
namespace {

// The fallback manager: attaches nothing and lets every load and unload go ahead.
class PermissiveSolutionManager final : public iface::SolutionManager {
public:
    expected<void> attachController(iface::InstanceController* /*controller*/) override {
        return {};
    }
    bool onInstanceLoaded() override { return true; }
    bool onInstanceUnloading() override { return true; }
};

// Handlers are shared so that copying one (which copies whatever it captured) and destroying
// one happen outside the table's lock.
using SharedHandler = std::shared_ptr<const SolutionManagerHandler>;

struct HandlerTable {
    HandlerTable() {
        handlers.emplace(kDefaultHandlerId, std::make_shared<const SolutionManagerHandler>([] {
                             return std::make_shared<PermissiveSolutionManager>();
                         }));
    }

    std::mutex mutex;
    std::map<std::string, SharedHandler> handlers;
};

HandlerTable& table() {
    static internal::Immortal<HandlerTable> instance;
    return instance.get();
}

}  // namespace

bool hasSolutionManagerHandler(const std::string& id) {
    std::lock_guard lock(table().mutex);
    return table().handlers.contains(id);
}

expected<SolutionManagerHandler> getSolutionManagerHandler(const std::string& id) {
    SharedHandler handler;
    {
        std::lock_guard lock(table().mutex);
        if (auto found = table().handlers.find(id); found != table().handlers.end()) {
            handler = found->second;
        }
    }
    if (!handler) {
        return unexpected(QXErrc::HandlerNotFound);
    }
    return *handler;
}

expected<void> registerSolutionManagerHandler(const std::string& id,
                                              SolutionManagerHandler handler) {
    if (!handler) {
        return unexpected(QXErrc::InvalidArgument);
    }
    SharedHandler replacing = std::make_shared<const SolutionManagerHandler>(std::move(handler));
    std::lock_guard lock(table().mutex);
    // The replaced handler leaves in `replacing`, destroyed after the lock is released.
    std::swap(table().handlers[id], replacing);
    return {};
}

expected<void> unregisterSolutionManagerHandler(const std::string& id) {
    SharedHandler removed;
    std::lock_guard lock(table().mutex);
    auto found = table().handlers.find(id);
    if (found == table().handlers.end()) {
        return unexpected(QXErrc::HandlerNotFound);
    }
    removed = std::move(found->second);
    table().handlers.erase(found);
    return {};
}

}  // namespace tavrin::qx::api::solution_manager
