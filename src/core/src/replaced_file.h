#pragma once

// Housekeeping around a file that is replaced by renaming a new file over it.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace tavrin::qx::internal {

// The process that wrote a temporary file of `target`, when `candidate` is the name of one:
// a save writes "." + the target's file name + ".<process id>.<counter>.tmp" beside it.
std::optional<long> temporaryFileWriter(const std::filesystem::path& target,
                                        const std::string& candidate);

// Removes the temporary files of `target` whose writers no longer run. Saves killed part-way
// leave them behind, and nothing else would ever remove them. Failures are ignored: they cost
// disk space, not correctness.
void removeStaleTemporaryFiles(const std::filesystem::path& target);

// The status of the file that `target` names now, when there is one.
std::optional<struct stat> currentFileStatus(const std::filesystem::path& target);

// Gives the open new file the owner (where this process may set it) and the mode of the file it
// will replace, so that a replaced file keeps its rights.
std::error_code takeOwnerAndMode(int fd, const struct stat& replaced);

// Flushes the folder's entries, so that a rename inside it survives a power loss.
std::error_code syncFolder(const std::filesystem::path& folder);

}  // namespace tavrin::qx::internal
