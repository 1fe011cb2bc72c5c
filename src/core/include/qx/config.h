#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qx/errors.h"
#include "qx/export.h"
#include "qx/kvalue.h"

namespace tavrin::qx::api::config {

// A user parameter: a '/'-separated path into an instance configuration, and its value as text.
using UserParameter = std::pair<std::string, std::string>;

// The host's user parameters, in the order they were set.
QX_API std::vector<UserParameter> getUserParameters();

// Set by the host. A key with no path segment ("", "/"), which would address a whole
// configuration, or with kMaxTreeDepth segments or more, whose end no tree may hold, is refused
// with InvalidArgument and nothing changes.
QX_API expected<void> setUserParameters(std::vector<UserParameter> parameters);

// The host configuration is one process-wide Map, read with tree path rules. These replace it
// from a JSON file (errors as api::util::loadJsonFromDisk; a non-Map file gives
// InvalidArgument) or store a copy of a value at a path ("/" being the whole configuration,
// which must then be a Map; a blocked path, or one whose value would reach deeper than
// kMaxTreeDepth levels, gives InvalidArgument).
QX_API expected<void> load(const std::string& file);
QX_API expected<void> setValue(const std::string& path, const KValue& value);

// A copy of the value at a path of the host configuration; NotFound when there is none.
QX_API expected<KValue> getNode(const std::string& path);

// The value at a path of the host configuration read as T with KValue::getValue rules:
// NotFound when it is missing, InvalidArgument when it holds another type.
template <class T>
expected<T> getValue(const std::string& key) {
    auto node = getNode(key);
    if (!node) {
        return unexpected(node.error());
    }
    return node->getValue<T>();
}

}  // namespace tavrin::qx::api::config
