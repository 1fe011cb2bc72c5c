#pragma once

#include <string>

#include "qx/export.h"

namespace tavrin::qx::api {

namespace system {

// Base of relative script paths. Until the host sets it, the process's working directory at
// the first call, so that paths resolved against it agree with paths opened unresolved.
QX_API std::string getQxHomeDir();
QX_API void setQxHomeDir(const std::string& dir);

// Base of managed configuration files. Until the host sets it (or after it sets ""), the home
// directory followed by "/instances".
QX_API std::string getQxInstanceDir();
QX_API void setQxInstanceDir(const std::string& dir);

}  // namespace system

// True until the host says the runtime is shutting down; starts are refused while false.
QX_API bool isRunning();
QX_API void setRunning(bool running);

// False unless the host says so; development mode lifts read-only configurations.
QX_API bool isDevMode();
QX_API void setDevMode(bool devMode);

}  // namespace tavrin::qx::api
