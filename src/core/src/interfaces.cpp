// Key functions: each interface's destructor is defined here, once, so that its vtable and
// type information exist only in the core and casts and catches agree across modules.

#include "qx/buffer.h"
#include "qx/iface/instance.h"
#include "qx/iface/instance_controller.h"
#include "qx/iface/lua_workers.h"
#include "qx/iface/module.h"
#include "qx/iface/solution.h"
#include "qx/iface/solution_manager.h"
#include "qx/iface/ui_callback.h"
#include "qx/ui_state.h"

namespace tavrin::qx {

UIState::~UIState() = default;

namespace iface {

Module::~Module() = default;
Buffer::~Buffer() = default;
Instance::~Instance() = default;
LuaWorkers::~LuaWorkers() = default;
UiCallback::~UiCallback() = default;
Solution::~Solution() = default;
SolutionManager::~SolutionManager() = default;
InstanceController::~InstanceController() = default;

}  // namespace iface
}  // namespace tavrin::qx
