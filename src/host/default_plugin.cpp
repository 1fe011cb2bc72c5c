/*
 * Picks the first candidate path that exists, measured from the running executable's folder.
 */
#include "default_plugin.h"

#include <array>
#include <filesystem>
#include <system_error>

namespace tavrin::qx {

std::string defaultPluginPath() {
    // Both are relative to the folder that holds the host's executable.
    constexpr std::array<const char*, 2> candidates{QX_INSTALLED_PLUGIN, QX_BUILD_TREE_PLUGIN};
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        // Without the executable's location the path stays relative and resolves against the
        // working directory.
        return candidates.front();
    }
    for (const char* candidate : candidates) {
        const std::filesystem::path path = self.parent_path() / candidate;
        if (std::filesystem::exists(path, error)) {
            return path.lexically_normal().string();
        }
    }
    // Neither exists: the installed path is returned all the same, so a result does not prove
    // there is a file.
    return (self.parent_path() / candidates.front()).lexically_normal().string();
}

}  // namespace tavrin::qx
