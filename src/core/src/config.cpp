/*
 * Keeps one process-wide configuration tree and a list of user parameters, both guarded by the
 * same mutex. Loading a file ends in the same write path as setting a single value, and reads hand
 * out copies, so callers hold no reference into the guarded state.
 */
#include "qx/config.h"

#include <mutex>

#include "immortal.h"
#include "qx/kvdict.h"
#include "qx/util.h"
#include "tree_path.h"

namespace tavrin::qx::api::config {
namespace {

struct HostConfiguration {
    std::mutex mutex;
    pKValue values = std::make_shared<KValue>(KValue::Map{});
    std::vector<UserParameter> userParameters;
};

HostConfiguration& hostConfiguration() {
    static internal::Immortal<HostConfiguration> configuration;
    return configuration.get();
}

}  // namespace

std::vector<UserParameter> getUserParameters() {
    auto& configuration = hostConfiguration();
    std::lock_guard lock(configuration.mutex);
    return configuration.userParameters;
}

expected<void> setUserParameters(std::vector<UserParameter> parameters) {
    // Every path is checked before the list is replaced, so one bad entry leaves the previous list
    // in force.
    for (const auto& parameter : parameters) {
        const std::size_t segments = treePathSegments(parameter.first);
        if (segments == 0 || segments >= kMaxTreeDepth) {
            return unexpected(QXErrc::InvalidArgument);
        }
    }
    auto& configuration = hostConfiguration();
    std::lock_guard lock(configuration.mutex);
    configuration.userParameters = std::move(parameters);
    return {};
}

expected<void> load(const std::string& file) {
    auto loaded = util::loadJsonFromDisk(file);
    // A failed load returns here, before the tree is touched.
    if (!loaded) {
        return unexpected(loaded.error());
    }
    return setValue("/", **loaded);
}

expected<void> setValue(const std::string& path, const KValue& value) {
    // Copied before the lock is taken, which keeps the copying out of the locked section; the copy
    // is then moved into the tree.
    KValue copy(value);
    auto& configuration = hostConfiguration();
    std::lock_guard lock(configuration.mutex);
    return internal::storeTreeValue(configuration.values, internal::parseTreePath(path),
                                    std::move(copy));
}

expected<KValue> getNode(const std::string& path) {
    auto& configuration = hostConfiguration();
    std::lock_guard lock(configuration.mutex);
    const auto node = internal::findTreeNode(configuration.values, internal::parseTreePath(path));
    if (!node) {
        return unexpected(QXErrc::NotFound);
    }
    // The result is built while the lock is still held, so a concurrent setValue cannot change the
    // node during the copy.
    return KValue(*node);
}

}  // namespace tavrin::qx::api::config
