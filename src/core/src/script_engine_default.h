#pragma once

#include <memory>
#include <string>

#include "qx/iface/script_engine.h"

namespace tavrin::qx::internal {

// The core's "DEFAULT" script engine: a fresh state with the standard libraries, the script's
// folder first on package.path, and the script loaded and run under a protected call. When the
// script fails, the engine still comes back (validate() tells) unless failOnLoadError is set;
// then there is no engine, which the factory reports as OperationFailed.
std::unique_ptr<iface::ScriptEngine> createDefaultScriptEngine(const std::string& path,
                                                               bool failOnLoadError);

}  // namespace tavrin::qx::internal
