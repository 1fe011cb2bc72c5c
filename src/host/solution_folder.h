#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace tavrin::qx {

// A solution folder checked before anything is loaded. Paths are absolute: worker threads open
// the instance script as given, relative to the working directory, while the main script state
// resolves it against the home directory.
struct SolutionFolder {
    std::filesystem::path root;
    std::filesystem::path baseConfig;
    std::filesystem::path instanceScript;
};

tl::expected<SolutionFolder, std::string> openSolutionFolder(const std::filesystem::path& dir);

// The instance configuration named on the command line: the path as given, or else, for a
// relative path, the same path inside the solution's "instances" folder.
tl::expected<std::filesystem::path, std::string> findInstanceConfig(
    const SolutionFolder& folder, const std::filesystem::path& file);

}  // namespace tavrin::qx
