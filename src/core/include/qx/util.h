#pragma once

#include <string>
#include <vector>

#include "qx/errors.h"
#include "qx/export.h"
#include "qx/kvalue.h"

namespace tavrin::qx {

// True when any file-system entry exists at the path (symbolic links followed). Never throws.
QX_API bool file_exists(const std::string& path);

// The pieces between separators, empty pieces dropped: "/a//b/" gives {a, b}, "" gives {}.
QX_API std::vector<std::string> split_str(const std::string& text, char separator);

namespace api::util {

// Strict JSON (no comments). FileNotFound when nothing is at the path; LoadFailed for a
// directory, an unreadable file, invalid JSON or nesting deeper than 512 levels (values are
// walked recursively). The error logged for invalid JSON names the parser's line, column and
// expectation.
QX_API expected<pKValue> loadJsonFromDisk(const std::string& path);

// Writes the value as JSON: indented by 4 with a final newline, or on one line when compact.
// Missing parent folders are made. The text goes to a temporary file in the same folder that is
// flushed, closed and renamed over the target, so a save that fails at any point leaves the
// previous file as it was (and removes the temporary file); the folder is flushed after the
// rename. A replaced file keeps its mode, and its owner where this process may set it. Temporary
// files of the same target left by processes that no longer run are removed. A null value gives
// InvalidArgument; any other failure SaveFailed.
QX_API expected<void> saveJsonToDisk(const std::string& path, const pKValue& value, bool compact);

}  // namespace api::util
}  // namespace tavrin::qx
