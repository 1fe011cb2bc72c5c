#pragma once

// The process-wide list of Lua init handlers: functions that prepare a Lua state (register a
// usertype, say) and that whoever makes a state runs on it. The script engine never runs them
// by itself. The core registers its own "buffer" handler first.

#include <functional>
#include <string>

#include <sol/forward.hpp>

#include "qx/errors.h"
#include "qx/export.h"

namespace tavrin::qx::iface {

class QX_API LuaManager {
public:
    using InitHandler = std::function<bool(sol::state_view&)>;

    LuaManager() = delete;

    // A name registered again keeps its place in the order and gets the new handler. An empty
    // name or handler is refused with InvalidArgument.
    static expected<void> registerInitHandler(const std::string& name, InitHandler handler);

    // Runs every handler on `state`, in the order of first registration, on the calling thread
    // and outside the list's lock (so a handler may register another, which then runs next
    // time). What a handler returns is ignored. A handler that throws a std::exception is
    // logged and the rest still run; the result is then OperationFailed.
    static expected<void> initHandlers(sol::state_view state);
};

}  // namespace tavrin::qx::iface
