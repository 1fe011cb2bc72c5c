#include "instance_impl.h"

#include <plog/Init.h>

extern "C" {

QX_PLUGIN_API void logInit(plog::Severity severity, plog::IAppender* appender) {
    plog::init(severity, appender);
}

QX_PLUGIN_API void registerHandler() {}
}
