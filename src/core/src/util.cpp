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

namespace tavrin::qx {
namespace {

namespace fs = std::filesystem;

// Values are walked recursively, so a file nested without bound would overflow the stack.
constexpr int kMaxJsonDepth = 512;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // True when the descriptor closed cleanly (a failed close can mean lost data).
    bool close() noexcept {
        if (fd_ < 0) {
            return true;
        }
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return closed;
    }

private:
    int fd_;
};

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
        committed_ = ::rename(path_.c_str(), target.c_str()) == 0;
        return committed_;
    }

private:
    fs::path path_;
    bool committed_ = false;
};

std::atomic<unsigned> temporaryCounter{0};

// Built by appending: GCC 12 reports a false -Wrestrict overlap for a literal + std::string.
fs::path temporaryPathFor(const fs::path& target) {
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
        const auto result = ::write(fd, text.data() + written, text.size() - written);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(result);
    }
    return true;
}

std::error_code lastSystemError() {
    return {errno, std::generic_category()};
}

// The text goes to a new file beside the target, which replaces the target only once it is
// complete and on disk.
std::error_code writeFileAtomically(const fs::path& target, const std::string& text) {
    std::error_code error;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), error);
        if (error) {
            return error;
        }
    }
    const auto temporaryPath = temporaryPathFor(target);
    FileDescriptor file(
        ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file.valid()) {
        return lastSystemError();
    }
    TemporaryFile temporary(temporaryPath);
    if (!writeAll(file.get(), text) || ::fsync(file.get()) != 0 || !file.close()) {
        return lastSystemError();
    }
    if (!temporary.renameTo(target)) {
        return lastSystemError();
    }
    return {};
}

std::string jsonText(const KValue& value, bool compact) {
    const auto json = value.toJson();
    return compact ? json.dump() : json.dump(4) + "\n";
}

}  // namespace

bool file_exists(const std::string& path) {
    std::error_code error;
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
    if (!fs::exists(status)) {
        PLOG_DEBUG << "No file at " << path;
        return unexpected(QXErrc::FileNotFound);
    }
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
    const auto json = nlohmann::json::parse(
        in,
        [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            tooDeep = tooDeep || depth >= kMaxJsonDepth;
            return !tooDeep;
        },
        false, false);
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
    if (auto fault = internal::injectedFault(testing::CoreCall::SaveJsonToDisk); !fault) {
        return fault;
    }
    std::string text;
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
