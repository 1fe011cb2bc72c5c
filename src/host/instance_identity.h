#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "qx/uuid.h"

namespace tavrin::qx {

// Who the instance is, read from its configuration as the runtime's instance controller reads
// it: the id from "InstanceId" (a new random id when it is missing or not an id) and the stored
// name from "DisplayName", else the file's name without ".json".
struct InstanceIdentity {
    Uuid id;
    std::string storedName;

    // The name the instance is shown under: the stored name, or the id's text without one.
    std::string displayName() const;
};

// Without a configuration file the instance gets a random id and no stored name.
tl::expected<InstanceIdentity, std::string> readInstanceIdentity(
    const std::optional<std::filesystem::path>& configFile);

}  // namespace tavrin::qx
