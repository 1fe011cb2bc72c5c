#pragma once

// Solution managers decide whether a controller may load and unload its instance. Handlers
// that make them are registered by id (a solution id, or "__default" for the fallback that
// the core registers itself: it attaches nothing and allows everything). The handler table
// lives in the core library; it is copied out under its lock and handlers run without it.

#include <functional>
#include <memory>
#include <string>

#include "qx/errors.h"
#include "qx/export.h"

namespace tavrin::qx {

namespace iface {

class InstanceController;

// Its calls run while the controller holds its lifecycle lock: a manager must not call the
// controller's load, start, stop, restart or unload from inside them.
class QX_API SolutionManager {
public:
    virtual ~SolutionManager();
    virtual expected<void> attachController(InstanceController* controller) = 0;
    virtual bool onInstanceLoaded() = 0;
    virtual bool onInstanceUnloading() = 0;

protected:
    SolutionManager() = default;
    SolutionManager(const SolutionManager&) = delete;
    SolutionManager& operator=(const SolutionManager&) = delete;
};

}  // namespace iface

using SolutionManagerHandler = std::function<std::shared_ptr<iface::SolutionManager>()>;

namespace api::solution_manager {

inline constexpr const char* kDefaultHandlerId = "__default";

QX_API bool hasSolutionManagerHandler(const std::string& id);
// A copy of the handler; HandlerNotFound (13) when none is registered under `id`.
QX_API expected<SolutionManagerHandler> getSolutionManagerHandler(const std::string& id);
// Registers or replaces the handler of `id`; an empty handler is refused with
// InvalidArgument (15), so a handler that is found can always be called.
QX_API expected<void> registerSolutionManagerHandler(const std::string& id,
                                                     SolutionManagerHandler handler);
// HandlerNotFound (13) when none is registered under `id`.
QX_API expected<void> unregisterSolutionManagerHandler(const std::string& id);

}  // namespace api::solution_manager
}  // namespace tavrin::qx
