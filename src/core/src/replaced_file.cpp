#include "replaced_file.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <limits>

#include "file_descriptor.h"

namespace tavrin::qx::internal {
namespace {

namespace fs = std::filesystem;

bool isNumber(const std::string& text) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    for (const char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A process that exists but belongs to another user still runs.
bool isRunning(long processId) {
    return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno != ESRCH;
}

}  // namespace

std::optional<long> temporaryFileWriter(const fs::path& target, const std::string& candidate) {
    std::string prefix(1, '.');
    prefix += target.filename().string();
    prefix += '.';
    const std::string suffix = ".tmp";
    if (candidate.size() <= prefix.size() + suffix.size() || candidate.rfind(prefix, 0) != 0 ||
        !endsWith(candidate, suffix)) {
        return std::nullopt;
    }
    const std::string numbers =
        candidate.substr(prefix.size(), candidate.size() - prefix.size() - suffix.size());
    const auto dot = numbers.find('.');
    if (dot == std::string::npos) {
        return std::nullopt;
    }
    const std::string processId = numbers.substr(0, dot);
    if (!isNumber(processId) || !isNumber(numbers.substr(dot + 1))) {
        return std::nullopt;
    }
    const long writer = std::stol(processId);
    if (writer <= 0 || writer > std::numeric_limits<pid_t>::max()) {
        return std::nullopt;
    }
    return writer;
}

void removeStaleTemporaryFiles(const fs::path& target) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const long self = static_cast<long>(::getpid());
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const fs::path& path = entry->path();
        const auto writer = temporaryFileWriter(target, path.filename().string());
        // Another thread of this process may be writing its own temporary file right now.
        if (writer && *writer != self && !isRunning(*writer)) {
            ::unlink(path.c_str());
        }
    }
}

std::optional<struct stat> currentFileStatus(const fs::path& target) {
    struct stat status {};
    if (::stat(target.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

std::error_code takeOwnerAndMode(int fd, const struct stat& replaced) {
    struct stat created {};
    if (::fstat(fd, &created) != 0) {
        return {errno, std::generic_category()};
    }
    // Only a privileged process may give a file away; others keep at least the group when they
    // belong to it. Either way the mode below is kept.
    if ((created.st_uid != replaced.st_uid || created.st_gid != replaced.st_gid) &&
        ::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
        (void)::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
    }
    if (::fchmod(fd, replaced.st_mode & 07777) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

std::error_code syncFolder(const fs::path& folder) {
    const fs::path path = folder.empty() ? fs::path(".") : folder;
    const FileDescriptor folderFile(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFile.valid() || ::fsync(folderFile.get()) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

}  // namespace tavrin::qx::internal
