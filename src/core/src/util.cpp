/*
 * Loads JSON files into KValue trees and saves them back, next to a file test and a string
 * splitter. A save first turns the whole value into text, then writes it to a temporary file in
 * the target's folder, flushes that and renames it over the target, so a reader finds the old
 * content or the new, not a part. A load checks the path, parses with a depth limit and converts
 * the result only when the whole text was accepted.
 */
#include "qx/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <plog/Log.h>
#include <nlohmann/json.hpp>

#include "fault_injection.h"
#include "file_descriptor.h"
#include "replaced_file.h"

namespace tavrin::qx {
namespace {

namespace fs = std::filesystem;

using internal::FileDescriptor;

// A file beside the target that is removed unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!committed_) {
            ::unlink(path_.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool renameTo(const fs::path& target) {
        // After a failed rename this stays false, so the destructor still removes the file.
        committed_ = ::rename(path_.c_str(), target.c_str()) == 0;
        return committed_;
    }

private:
    fs::path path_;
    bool committed_ = false;
};

// Keeps names apart between saves of this process, on any thread; the process id in the name does
// so between processes.
std::atomic<unsigned> temporaryCounter{0};

// Built by appending: GCC 12 reports a false -Wrestrict overlap for a literal + std::string.
fs::path temporaryPathFor(const fs::path& target) {
    // For "/data/a.json", process 42 and counter 0 the result is "/data/.a.json.42.0.tmp". It lies
    // in the target's folder because a rename cannot cross file systems.
    std::string name(".");
    name.append(target.filename().string())
        .append(".")
        .append(std::to_string(::getpid()))
        .append(".")
        .append(std::to_string(temporaryCounter.fetch_add(1)))
        .append(".tmp");
    return target.parent_path() / name;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        // One call may take only part of the text: if 6 of 10 bytes go out, the next call starts
        // at byte 6 with 4 left.
        const auto result = ::write(fd, text.data() + written, text.size() - written);
        if (result < 0) {
            // Interrupted before a byte was written, so the same range is tried again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(result);
    }
    return true;
}

// Call it straight after the failing call, before another one can overwrite errno.
std::error_code lastSystemError() {
    return {errno, std::generic_category()};
}

// The text goes to a new file beside the target, which replaces the target only once it is
// complete and on disk, and takes the replaced file's owner and mode.
std::error_code writeFileAtomically(const fs::path& target, const std::string& text) {
    std::error_code error;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), error);
        if (error) {
            return error;
        }
    }
    internal::removeStaleTemporaryFiles(target);
    const auto replaced = internal::currentFileStatus(target);
    const auto temporaryPath = temporaryPathFor(target);
    // Readable by the owner only until it has the replaced file's mode.
    FileDescriptor file(::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                               replaced ? 0600 : 0666));
    if (!file.valid()) {
        return lastSystemError();
    }
    // Made only after the open succeeded. O_EXCL refuses a name that exists, so the file the
    // destructor may remove is one this call created.
    TemporaryFile temporary(temporaryPath);
    // Owner and mode are set while the file is still empty, before the text goes in.
    if (replaced) {
        if (const auto failure = internal::takeOwnerAndMode(file.get(), *replaced)) {
            return failure;
        }
    }
    // Without the fsync before the rename, a crash could leave the target's name on incomplete
    // data. The first failure ends the chain, so errno still belongs to it.
    if (!writeAll(file.get(), text) || ::fsync(file.get()) != 0 || !file.close()) {
        return lastSystemError();
    }
    if (!temporary.renameTo(target)) {
        return lastSystemError();
    }
    // The new content is already in place here, so a failure is only logged; an error would tell
    // the caller that the save had not happened.
    if (const auto failure = internal::syncFolder(target.parent_path())) {
        PLOG_WARNING << "Saved " << target.string()
                     << ", but its folder could not be flushed: " << failure.message();
    }
    return {};
}

// The parser's own words, which name the line, the column and what it expected there, without
// the library's exception id in front.
std::string parserMessage(const nlohmann::json::exception& failure) {
    const std::string text = failure.what();
    const auto idEnd = text.find("] ");
    return text.rfind("[json.exception.", 0) == 0 && idEnd != std::string::npos
               ? text.substr(idEnd + 2)
               : text;
}

std::string jsonText(const KValue& value, bool compact) {
    // `dump` throws on strings that are not valid UTF-8, which saveJsonToDisk catches.
    const auto json = value.toJson();
    return compact ? json.dump() : json.dump(4) + "\n";
}

}  // namespace

bool file_exists(const std::string& path) {
    std::error_code error;
    // The overload with an error code does not throw: a path that cannot be examined counts as
    // absent. A directory counts as existing.
    return fs::exists(fs::path(path), error);
}

std::vector<std::string> split_str(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        // Drops empty pieces, so "a//b" gives {"a", "b"} and an empty text gives no pieces.
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

namespace api::util {

expected<pKValue> loadJsonFromDisk(const std::string& path) {
    std::error_code error;
    const auto status = fs::status(fs::path(path), error);
    // Links are followed, so a link to a missing file ends here as well.
    if (!fs::exists(status)) {
        PLOG_DEBUG << "No file at " << path;
        return unexpected(QXErrc::FileNotFound);
    }
    // Opening a directory as a stream can succeed on Linux, so it has to be ruled out beforehand.
    if (fs::is_directory(status)) {
        PLOG_ERROR << "Cannot load " << path << ": it is a directory";
        return unexpected(QXErrc::LoadFailed);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        PLOG_ERROR << "Cannot open " << path;
        return unexpected(QXErrc::LoadFailed);
    }
    bool tooDeep = false;
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(
            in,
            [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                // A value at `depth` sits on tree level depth + 1.
                tooDeep = tooDeep || static_cast<std::size_t>(depth) >= kMaxTreeDepth;
                // Once set, `tooDeep` stays set, so every later call refuses its value too and no
                // overly deep tree is built.
                return !tooDeep;
            },
            true, false);
    } catch (const nlohmann::json::exception& failure) {
        PLOG_ERROR << "Cannot load " << path << ": not valid JSON: " << parserMessage(failure);
        return unexpected(QXErrc::LoadFailed);
    }
    // `in.bad()` catches a read that failed part-way, and `tooDeep` picks the reason that is
    // logged.
    if (json.is_discarded() || in.bad() || tooDeep) {
        PLOG_ERROR << "Cannot load " << path << ": "
                   << (tooDeep ? "nested too deeply" : "not valid JSON");
        return unexpected(QXErrc::LoadFailed);
    }
    return std::make_shared<KValue>(KValue::fromJson(json));
}

expected<void> saveJsonToDisk(const std::string& path, const pKValue& value, bool compact) {
    if (!value) {
        return unexpected(QXErrc::InvalidArgument);
    }
    // An injected fault ends the save before any file is touched.
    if (auto fault = internal::injectedFault(testing::CoreCall::SaveJsonToDisk); !fault) {
        return fault;
    }
    std::string text;
    // The text is complete before the disk is involved, so a value that cannot be written as JSON
    // leaves the old file alone.
    try {
        text = jsonText(*value, compact);
    } catch (const nlohmann::json::exception& failure) {
        PLOG_ERROR << "Failed to save " << path << ": " << failure.what();
        return unexpected(QXErrc::SaveFailed);
    }
    if (const auto error = writeFileAtomically(fs::path(path), text)) {
        PLOG_ERROR << "Failed to save " << path << ": " << error.message();
        return unexpected(QXErrc::SaveFailed);
    }
    return {};
}

}  // namespace api::util
}  // namespace tavrin::qx
