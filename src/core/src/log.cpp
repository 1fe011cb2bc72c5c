/*
 * Initialises plog's default logger with the caller's severity and appender.
 */
#include "qx/log.h"

#include <plog/Init.h>

namespace tavrin::qx::api::log {

void init(plog::Severity severity, plog::IAppender* appender) {
    plog::init(severity, appender);
}

}  // namespace tavrin::qx::api::log
