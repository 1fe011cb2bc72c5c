#pragma once

#include <plog/Appenders/IAppender.h>

#include <string_view>

namespace tavrin::qx {

// The one console appender of the process, shared by the core's and the plug-in's loggers.
// It is made on first use, before either logger, so it is destroyed after both.
plog::IAppender& consoleAppender();

// A line of the host's own on standard output, flushed at once so that it stays in order with
// the log records, which the appender flushes one by one.
void printLine(std::string_view line);

// A message for the user on standard error.
void printError(std::string_view message);

}  // namespace tavrin::qx
