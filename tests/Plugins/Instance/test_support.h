#pragma once

// Shared helpers of the instance plug-in tests.

#include <plog/Appenders/IAppender.h>
#include <plog/Record.h>
#include <plog/Severity.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sol/sol.hpp>

#include "instance_impl.h"
#include "qx/iface/lua_manager.h"
#include "qx/kvdict.h"
#include "qx/uuid.h"

namespace tavrin::qx::test {

// Makes the plug-in's registrations once per process.
inline void registerPluginOnce() {
    static std::once_flag once;
    std::call_once(once, [] { registerHandler(); });
}

// Collects every record of the plug-in's logger. The first use attaches it through logInit
// with the most verbose severity, so it works whether or not the test made the logger. It takes
// plog's linkage, since an appender may not be more visible than its base.
class PLOG_LINKAGE LogCapture : public plog::IAppender {
public:
    struct Entry {
        plog::Severity severity;
        std::string message;
    };

    using Hook = std::function<void(const Entry&)>;

    void write(const plog::Record& record) override {
        Entry entry{record.getSeverity(), record.getMessage()};
        Hook hook;
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(entry);
            hook = hook_;
        }
        // Outside the lock, so that the hook may log.
        if (hook) {
            hook(entry);
        }
    }

    // Runs `hook` on the logging thread right after each record, until it is replaced: a seam
    // that acts at the moment the code under test logs. An empty hook ends it.
    void setHook(Hook hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

    // Records of that severity whose message contains `fragment`.
    std::size_t count(plog::Severity severity, std::string_view fragment) const {
        std::lock_guard lock(mutex_);
        std::size_t matches = 0;
        for (const auto& entry : entries_) {
            if (entry.severity == severity && entry.message.find(fragment) != std::string::npos) {
                ++matches;
            }
        }
        return matches;
    }

    bool contains(plog::Severity severity, std::string_view fragment) const {
        return count(severity, fragment) > 0;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    Hook hook_;
};

inline LogCapture& logCapture() {
    static LogCapture capture;
    static std::once_flag once;
    std::call_once(once, [] { logInit(plog::verbose, &capture); });
    return capture;
}

// Records the texts that scripts pass to the global function `probe(text)`, so that a test can
// see what ran in a Lua state of its own. The first use registers the Lua init handler
// "test-probe": every state prepared afterwards offers the function.
class LuaProbe {
public:
    void record(std::string text) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(text));
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::size_t count(std::string_view text) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), text));
    }

    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

inline LuaProbe& luaProbe() {
    static LuaProbe probe;
    static std::once_flag once;
    std::call_once(once, [] {
        iface::LuaManager::registerInitHandler("test-probe", [](sol::state_view& lua) {
            lua.set_function("probe", [](const std::string& text) { luaProbe().record(text); });
            return true;
        });
    });
    return probe;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qx-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The full path of `relative` inside the folder.
    std::string file(const std::string& relative) const { return (path_ / relative).string(); }

    // Writes `text` to `relative` (making its folders) and returns the full path.
    std::string write(const std::string& relative, const std::string& text) const {
        const auto target = path_ / relative;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target) << text;
        return target.string();
    }

private:
    std::filesystem::path path_;
};

// Polls `condition` every millisecond until it holds or `timeout` has passed; returns whether
// it held.
template <class Condition>
bool waitUntil(Condition condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A new instance owned by a shared pointer, not initialised, with a random id.
inline std::shared_ptr<InstanceImpl> makeInstance(
    const std::string& name = "test", const std::shared_ptr<iface::KVDict>& config = nullptr) {
    return std::make_shared<InstanceImpl>(Uuid::randomUuid(), name, config);
}

// A fixture file of a component, relative to the test folder (the tests' working directory).
inline std::string fixture(const std::string& component, const std::string& file) {
    return "fixtures/" + component + "/" + file;
}

}  // namespace tavrin::qx::test
