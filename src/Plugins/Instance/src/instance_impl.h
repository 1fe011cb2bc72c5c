#pragma once

#include <plog/Appenders/IAppender.h>
#include <plog/Severity.h>

#define QX_PLUGIN_API __attribute__((visibility("default")))

// The plug-in's only exported symbols: the host attaches its log appender, then asks
// the plug-in to register its implementations.
extern "C" {
QX_PLUGIN_API void logInit(plog::Severity severity, plog::IAppender* appender);
QX_PLUGIN_API void registerHandler();
}
