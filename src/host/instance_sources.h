#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "solution_set.h"

namespace tavrin::qx {

// Where an instance controller takes its configuration from.
struct InstanceSource {
    enum class Kind {
        // A file inside a solution's instances folder, named relative to that folder.
        Managed,
        // A file anywhere else, named as given.
        External,
        // No file: a solution's base configuration alone.
        BaseConfig,
    };

    Kind kind;
    std::string path;
    // The instances folder of the solution concerned; empty for an external file.
    std::string instancesDir;
    // The solution of a base-configuration instance.
    std::string solutionId;

    std::string describe() const;
};

// The named configuration files, or else every configuration in each solution's instances
// folder (one per solution without any running on its base configuration), in a stable order.
tl::expected<std::vector<InstanceSource>, std::string> findInstanceSources(
    const SolutionSet& solutions, const std::vector<std::filesystem::path>& files);

}  // namespace tavrin::qx
