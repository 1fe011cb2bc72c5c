#include "qx/instance_controller_registry.h"

#include <map>
#include <mutex>

#include "fault_injection.h"
#include "immortal.h"
#include "qx/iface/instance_controller.h"

namespace tavrin::qx {
namespace {

using WeakController = std::weak_ptr<iface::InstanceController>;

struct ControllerTable {
    std::mutex mutex;
    std::map<Uuid, WeakController> byId;
};

ControllerTable& table() {
    static internal::Immortal<ControllerTable> instance;
    return instance.get();
}

// Compares without taking a strong reference: a strong reference dropped under the table's
// lock could be the last one and run the controller's destructor there.
bool sameOwner(const WeakController& held,
               const std::shared_ptr<iface::InstanceController>& controller) {
    return !held.owner_before(controller) && !controller.owner_before(held);
}

}  // namespace

expected<void> InstanceControllerRegistry::stopInstance(const Uuid& id) {
    if (auto hook = internal::stopInstanceHook()) {
        return (*hook)(id);
    }
    auto controller = get(id);
    if (!controller) {
        return unexpected(controller.error());
    }
    return (*controller)->stopInstance(true);
}

expected<void> InstanceControllerRegistry::remapUuid(const Uuid& oldId, const Uuid& newId) {
    std::lock_guard lock(table().mutex);
    auto& byId = table().byId;
    auto old = byId.find(oldId);
    if (old == byId.end() || old->second.expired()) {
        return unexpected(QXErrc::NotInRegistry);
    }
    if (oldId == newId) {
        return {};
    }
    if (auto taken = byId.find(newId); taken != byId.end() && !taken->second.expired()) {
        return unexpected(QXErrc::AlreadyExists);
    }
    WeakController moved = std::move(old->second);
    byId.erase(old);
    byId.insert_or_assign(newId, std::move(moved));
    return {};
}

expected<void> InstanceControllerRegistry::add(
    const std::shared_ptr<iface::InstanceController>& controller) {
    if (!controller) {
        return unexpected(QXErrc::InvalidArgument);
    }
    const Uuid id = controller->getInstanceId();
    if (id.isNil()) {
        return unexpected(QXErrc::InvalidArgument);
    }
    std::lock_guard lock(table().mutex);
    auto [entry, inserted] = table().byId.try_emplace(id, controller);
    if (inserted) {
        return {};
    }
    if (!entry->second.expired() && !sameOwner(entry->second, controller)) {
        return unexpected(QXErrc::AlreadyExists);
    }
    entry->second = controller;
    return {};
}

expected<void> InstanceControllerRegistry::remove(const Uuid& id) {
    std::lock_guard lock(table().mutex);
    if (table().byId.erase(id) == 0) {
        return unexpected(QXErrc::NotInRegistry);
    }
    return {};
}

expected<std::shared_ptr<iface::InstanceController>> InstanceControllerRegistry::get(
    const Uuid& id) {
    std::shared_ptr<iface::InstanceController> controller;
    {
        std::lock_guard lock(table().mutex);
        if (auto found = table().byId.find(id); found != table().byId.end()) {
            controller = found->second.lock();
        }
    }
    if (!controller) {
        return unexpected(QXErrc::NotInRegistry);
    }
    return controller;
}

void InstanceControllerRegistry::clear() {
    std::lock_guard lock(table().mutex);
    table().byId.clear();
}

}  // namespace tavrin::qx
