#pragma once

#include <plog/Appenders/IAppender.h>
#include <plog/Severity.h>

#include <string>

#include <tl/expected.hpp>

namespace tavrin::qx {

// Loads the plug-in module as the runtime's host does: attaches `appender` to the plug-in's
// logger, then lets the plug-in register its implementations with the core. The module is never
// unloaded: registrations, Lua bindings and objects made from its code can outlive any point at
// which closing it would be safe.
tl::expected<void, std::string> loadPlugin(const std::string& path, plog::Severity severity,
                                           plog::IAppender* appender);

}  // namespace tavrin::qx
