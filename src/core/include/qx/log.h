#pragma once

// The core logs through its own logger, kept inside the core library (every module has its
// own). The host, or a test, attaches an appender to it here.

#include <plog/Appenders/IAppender.h>
#include <plog/Severity.h>

#include "qx/export.h"

namespace tavrin::qx::api::log {

// The first call makes the core's logger with `severity` as its highest written severity, and
// later calls keep it; every call adds `appender` when it is not null.
QX_API void init(plog::Severity severity, plog::IAppender* appender);

}  // namespace tavrin::qx::api::log
