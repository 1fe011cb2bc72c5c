#pragma once

#include <plog/Appenders/IAppender.h>
#include <plog/Severity.h>

#include <string_view>

namespace tavrin::qx {

// The one log appender of the process, shared by the core's and the plug-in's loggers. It is
// made on first use, before either logger, so it is destroyed after both. It writes records to
// standard error, named after the instance whose thread logged them, and keeps each instance's
// last error for the status lines, also when the record itself is not shown.
plog::IAppender& logAppender();
// Records less severe than `severity` are not shown.
void showRecordsUpTo(plog::Severity severity);

// A line of the host's own on standard output, flushed at once.
void printLine(std::string_view line);

// A message for the user on standard error.
void printError(std::string_view message);

}  // namespace tavrin::qx
