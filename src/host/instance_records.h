#pragma once

#include <optional>
#include <string>

namespace tavrin::qx {

// What the log has told about each instance of the run, by instance id: the name a user knows
// it by, and the last error recorded on one of its threads. The host's appender fills in the
// errors and reads the names; records of any thread may arrive at any time. The table is made
// on first use: the appender uses it first, so that it outlives the appender.
namespace instance_records {

void setName(const std::string& instanceId, const std::string& name);
// The name given for the id, or the id itself.
std::string nameOf(const std::string& instanceId);

void setLastError(const std::string& instanceId, const std::string& error);
std::optional<std::string> lastError(const std::string& instanceId);

}  // namespace instance_records
}  // namespace tavrin::qx
