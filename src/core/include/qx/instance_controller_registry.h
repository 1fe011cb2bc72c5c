#pragma once

// The process-wide table of instance controllers by instance id, filled by the host. It holds
// controllers weakly and never calls a controller while holding its own lock: a stop runs on
// a strong reference taken for the length of the call, and remapUuid, which a controller
// calls while holding its own lock, only moves the entry.

#include <memory>

#include "qx/errors.h"
#include "qx/export.h"
#include "qx/uuid.h"

namespace tavrin::qx {

namespace iface {
class InstanceController;
}

class QX_API InstanceControllerRegistry {
public:
    InstanceControllerRegistry() = delete;

    // Stops the instance through its controller with stopInstance(true): the instance stays
    // marked as meant to run, so automatic restart (where enabled) brings it back. The
    // controller's result is passed on; NotInRegistry (42) for an unknown or dead id.
    static expected<void> stopInstance(const Uuid& id);
    // Moves the entry of `oldId` to `newId`. NotInRegistry (42) when `oldId` has no live
    // controller; AlreadyExists (19) when another live controller holds `newId`.
    static expected<void> remapUuid(const Uuid& oldId, const Uuid& newId);

    // Registers the controller under its getInstanceId(), read when it is added.
    // InvalidArgument (15) for null or a nil id; AlreadyExists (19) when another live
    // controller holds that id. A dead entry is replaced.
    static expected<void> add(const std::shared_ptr<iface::InstanceController>& controller);
    // NotInRegistry (42) when nothing is registered under `id`.
    static expected<void> remove(const Uuid& id);
    // NotInRegistry (42) for an unknown or dead id.
    static expected<std::shared_ptr<iface::InstanceController>> get(const Uuid& id);
    static void clear();
};

}  // namespace tavrin::qx
