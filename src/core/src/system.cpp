#include "qx/system.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "immortal.h"

namespace tavrin::qx::api {
namespace {

struct Directories {
    std::mutex mutex;
    std::optional<std::string> home;
    std::optional<std::string> instances;
};

Directories& directories() {
    static internal::Immortal<Directories> dirs;
    return dirs.get();
}

// Called with the directories' mutex held.
const std::string& homeDirLocked(Directories& dirs) {
    if (!dirs.home) {
        std::error_code error;
        dirs.home = std::filesystem::current_path(error).string();
    }
    return *dirs.home;
}

std::atomic<bool> running{true};
std::atomic<bool> devMode{false};

}  // namespace

namespace system {

std::string getQxHomeDir() {
    auto& dirs = directories();
    std::lock_guard lock(dirs.mutex);
    return homeDirLocked(dirs);
}

void setQxHomeDir(const std::string& dir) {
    auto& dirs = directories();
    std::lock_guard lock(dirs.mutex);
    dirs.home = dir;
}

std::string getQxInstanceDir() {
    auto& dirs = directories();
    std::lock_guard lock(dirs.mutex);
    return dirs.instances ? *dirs.instances : homeDirLocked(dirs) + "/instances";
}

void setQxInstanceDir(const std::string& dir) {
    auto& dirs = directories();
    std::lock_guard lock(dirs.mutex);
    if (dir.empty()) {
        dirs.instances.reset();
    } else {
        dirs.instances = dir;
    }
}

}  // namespace system

bool isRunning() {
    return running.load();
}

void setRunning(bool value) {
    running.store(value);
}

bool isDevMode() {
    return devMode.load();
}

void setDevMode(bool value) {
    devMode.store(value);
}

}  // namespace tavrin::qx::api
