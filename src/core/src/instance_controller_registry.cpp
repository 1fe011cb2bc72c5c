/*
 * Registers instance controllers by Uuid in one process-wide table and stops instances through
 * them. Each method turns the table's outcome into an error code, and stopInstance() goes through
 * get() unless a test hook is armed.
 */
#include "qx/instance_controller_registry.h"

#include "fault_injection.h"
#include "immortal.h"
#include "qx/iface/instance_controller.h"
#include "weak_table.h"

namespace tavrin::qx {
namespace {

using ControllerTable = internal::WeakTable<Uuid, iface::InstanceController>;

ControllerTable& table() {
    static internal::Immortal<ControllerTable> instance;
    return instance.get();
}

}  // namespace

expected<void> InstanceControllerRegistry::stopInstance(const Uuid& id) {
    // The hook takes over completely: it runs before the lookup, so the id need not be registered.
    // It is held by a shared pointer, so replacing it during the call does not destroy it.
    if (auto hook = internal::stopInstanceHook()) {
        return (*hook)(id);
    }
    // The shared pointer keeps the controller alive until stopInstance() returns, even if it is
    // removed meanwhile.
    auto controller = get(id);
    if (!controller) {
        return unexpected(controller.error());
    }
    return (*controller)->stopInstance(true);
}

expected<void> InstanceControllerRegistry::remapUuid(const Uuid& oldId, const Uuid& newId) {
    switch (table().move(oldId, newId)) {
        case ControllerTable::Outcome::Missing:
            return unexpected(QXErrc::NotInRegistry);
        case ControllerTable::Outcome::Taken:
            return unexpected(QXErrc::AlreadyExists);
        case ControllerTable::Outcome::Done:
            break;
    }
    return {};
}

expected<void> InstanceControllerRegistry::add(
    const std::shared_ptr<iface::InstanceController>& controller) {
    if (!controller) {
        return unexpected(QXErrc::InvalidArgument);
    }
    // The id is read once, here. An entry is moved to another id only through remapUuid().
    const Uuid id = controller->getInstanceId();
    if (id.isNil()) {
        return unexpected(QXErrc::InvalidArgument);
    }
    if (table().add(id, controller) == ControllerTable::Outcome::Taken) {
        return unexpected(QXErrc::AlreadyExists);
    }
    return {};
}

expected<void> InstanceControllerRegistry::remove(const Uuid& id) {
    if (!table().erase(id)) {
        return unexpected(QXErrc::NotInRegistry);
    }
    return {};
}

expected<std::shared_ptr<iface::InstanceController>> InstanceControllerRegistry::get(
    const Uuid& id) {
    auto controller = table().find(id);
    if (!controller) {
        return unexpected(QXErrc::NotInRegistry);
    }
    return controller;
}

void InstanceControllerRegistry::clear() {
    table().clear();
}

}  // namespace tavrin::qx
