#pragma once

// Shared helpers of the core's Lua tests: fixture paths, a plain Lua state, running a chunk
// and collecting the core's log records.

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <gtest/gtest.h>
#include <plog/Appenders/IAppender.h>
#include <plog/Record.h>
#include <plog/Severity.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qx/factory.h"
#include "qx/iface/script_engine.h"
#include "qx/log.h"

namespace tavrin::qx::test {

// Fixtures live beside this header, whatever the working directory.
inline std::string luaFixture(const std::string& name) {
    return (std::filesystem::path(__FILE__).parent_path() / "lua" / name).string();
}

// The core's engine for a fixture script; null (with a failed expectation) if none is made.
inline std::shared_ptr<iface::ScriptEngine> makeEngine(const std::string& fixture) {
    using EngineFactory = api::factory::Factory<iface::ScriptEngine, const std::string&, bool>;
    auto engine = EngineFactory::create("DEFAULT", luaFixture(fixture), false);
    EXPECT_TRUE(engine.has_value()) << fixture;
    return engine ? *engine : nullptr;
}

// A state no engine made, with the standard libraries.
class PlainLuaState {
public:
    PlainLuaState() : L_(luaL_newstate()) { luaL_openlibs(L_); }
    ~PlainLuaState() { lua_close(L_); }
    PlainLuaState(const PlainLuaState&) = delete;
    PlainLuaState& operator=(const PlainLuaState&) = delete;

    lua_State* get() const { return L_; }

private:
    lua_State* L_;
};

// Runs `code` in a protected call: "" on success, else the error's text.
inline std::string runLua(lua_State* L, const std::string& code) {
    const int top = lua_gettop(L);
    std::string error;
    if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
        const char* text = lua_tostring(L, -1);
        error = text != nullptr ? text : "(no message)";
    }
    lua_settop(L, top);
    return error;
}

// Every record of the core's logger, attached on first use with the most verbose severity.
class CoreLogCapture : public plog::IAppender {
public:
    void write(const plog::Record& record) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({record.getSeverity(), record.getMessage()});
    }

    // Whether a record of that severity holds every fragment.
    bool contains(plog::Severity severity, const std::vector<std::string_view>& fragments) const {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            bool all = entry.severity == severity;
            for (auto fragment : fragments) {
                all = all && entry.message.find(fragment) != std::string::npos;
            }
            if (all) {
                return true;
            }
        }
        return false;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    struct Entry {
        plog::Severity severity;
        std::string message;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

inline CoreLogCapture& coreLog() {
    static CoreLogCapture capture;
    static std::once_flag once;
    std::call_once(once, [] { api::log::init(plog::verbose, &capture); });
    return capture;
}

}  // namespace tavrin::qx::test
