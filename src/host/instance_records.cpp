#include "instance_records.h"

#include <map>
#include <mutex>

namespace tavrin::qx::instance_records {
namespace {

struct Records {
    std::mutex mutex;
    std::map<std::string, std::string> names;
    std::map<std::string, std::string> errors;
};

Records& records() {
    static Records table;
    return table;
}

}  // namespace

void setName(const std::string& instanceId, const std::string& name) {
    Records& table = records();
    std::lock_guard lock(table.mutex);
    table.names[instanceId] = name;
}

std::string nameOf(const std::string& instanceId) {
    Records& table = records();
    std::lock_guard lock(table.mutex);
    const auto found = table.names.find(instanceId);
    return found == table.names.end() ? instanceId : found->second;
}

void setLastError(const std::string& instanceId, const std::string& error) {
    Records& table = records();
    std::lock_guard lock(table.mutex);
    table.errors[instanceId] = error;
}

std::optional<std::string> lastError(const std::string& instanceId) {
    Records& table = records();
    std::lock_guard lock(table.mutex);
    const auto found = table.errors.find(instanceId);
    if (found == table.errors.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace tavrin::qx::instance_records
