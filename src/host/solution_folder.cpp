/*
 * Checks with the file system that a solution folder holds the two files a run needs, and finds
 * instance configurations. The root is made absolute first and the other paths are built from it,
 * so they are absolute too. Checks go from the folder to its contents, so the message names the
 * first thing missing.
 */
#include "solution_folder.h"

#include <system_error>

namespace tavrin::qx {
namespace {

namespace fs = std::filesystem;

// The error_code overload returns false on failure instead of throwing, so a path that cannot be
// examined counts as no file.
bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Normalising works on the text alone: "/s/./a/../b" becomes "/s/b" without following symbolic
// links. If no absolute path can be formed, the path is kept as given.
fs::path absoluteNormal(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

}  // namespace

tl::expected<SolutionFolder, std::string> openSolutionFolder(const fs::path& dir) {
    std::error_code error;
    if (!fs::exists(dir, error)) {
        return tl::unexpected("solution folder " + quoted(dir) + " does not exist");
    }
    if (!fs::is_directory(dir, error)) {
        return tl::unexpected(quoted(dir) + " is not a solution folder");
    }
    SolutionFolder folder;
    folder.root = absoluteNormal(dir);
    folder.baseConfig = folder.root / "base_config.json";
    folder.instanceScript = folder.root / "lua" / "index.lua";
    if (!isRegularFile(folder.baseConfig)) {
        return tl::unexpected("solution folder " + quoted(dir) + " has no base_config.json");
    }
    if (!isRegularFile(folder.instanceScript)) {
        return tl::unexpected("solution folder " + quoted(dir) + " has no lua/index.lua");
    }
    return folder;
}

tl::expected<fs::path, std::string> findInstanceConfig(const SolutionFolder& folder,
                                                       const fs::path& file) {
    // The path as given wins: for "demo.json" and the root /s, a file in the working directory is
    // taken before /s/instances/demo.json.
    if (isRegularFile(file)) {
        return absoluteNormal(file);
    }
    // Joining an absolute path with operator/ would discard the folder on the left and test the
    // same file again.
    if (file.is_relative()) {
        const fs::path inInstances = folder.root / "instances" / file;
        if (isRegularFile(inInstances)) {
            return inInstances.lexically_normal();
        }
    }
    return tl::unexpected("instance configuration " + quoted(file) + " does not exist");
}

}  // namespace tavrin::qx
