#pragma once

#include <plog/Record.h>

#include <string>
#include <string_view>

namespace tavrin::qx {

// "Class::method" or "function" for a function name as records give it
// ("tavrin::qx::{anonymous}::Worker::step"): namespaces and template arguments left out.
std::string shortFunctionName(std::string_view function);

// One line for the user: "YYYY-MM-DD HH:MM:SS.mmm SEVER [tid] [instance] [function@line] message",
// the instance part only when `instance` is not empty.
std::string formatRecord(const plog::Record& record, std::string_view instance);

// The first line of a message; the rest of a Lua error is its stack trace.
std::string_view firstLine(std::string_view message);

}  // namespace tavrin::qx
