#include "script_engine_default.h"

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <plog/Log.h>
#include <sol/sol.hpp>

#include "lua_stack.h"

namespace tavrin::qx::internal {
namespace {

using iface::ScriptEngine;

// A Lua error with no protected call active would otherwise end in abort(). Lua is built as
// C++, so the exception unwinds to the code that made the unprotected call.
int throwingPanic(lua_State* L) {
    std::string message = errorText(L, -1);
    lua_settop(L, 0);
    throw sol::error(message);
}

// Message handler of every protected call the engine makes: the error with a traceback.
int addTraceback(lua_State* L) {
    const char* message = lua_tostring(L, 1);
    if (message == nullptr) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) {
            return 1;
        }
        message = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    luaL_traceback(L, L, message, 1);
    return 1;
}

// Lua instructions between two looks at the state's interrupt: rare enough to cost nothing
// measurable, frequent enough that an interrupt takes effect within microseconds.
constexpr int kInstructionsPerInterruptCheck = 4096;

// The state's extra space holds the address of its guard, which outlives the state. Once it
// has raised, the thread checks before every instruction until the interrupt is cancelled:
// code that catches the error raises again at its next instruction, so no loop of protected
// calls outlasts the interrupt.
void raiseWhenInterrupted(lua_State* L, lua_Debug* /*event*/) {
    const ScriptEngine::StateGuard* guard = nullptr;
    std::memcpy(&guard, lua_getextraspace(L), sizeof(guard));
    if (guard->interruptDue()) {
        lua_sethook(L, &raiseWhenInterrupted, LUA_MASKCOUNT, 1);
        lua_pushliteral(L, "instance is stopping");
        lua_error(L);
    }
    if (lua_gethookcount(L) != kInstructionsPerInterruptCheck) {
        lua_sethook(L, &raiseWhenInterrupted, LUA_MASKCOUNT, kInstructionsPerInterruptCheck);
    }
}

// The hook goes first: finalizers that run while the state closes are never interrupted, and
// an orphaned state may close while its guard is being destroyed.
struct LuaCloser {
    void operator()(lua_State* L) const noexcept {
        lua_sethook(L, nullptr, 0, 0);
        lua_close(L);
    }
};

std::unique_ptr<lua_State, LuaCloser> newState() {
    std::unique_ptr<lua_State, LuaCloser> state(luaL_newstate());
    if (!state) {
        throw std::bad_alloc();
    }
    lua_atpanic(state.get(), &throwingPanic);
    return state;
}

// A state and its view, released together, the view first: a view may hold a reference into
// its state.
struct OwnedState {
    std::unique_ptr<lua_State, LuaCloser> state = newState();
    sol::state_view view{state.get()};
};

// So that a solution can require its own modules. Outside a protected call: a fresh state can
// only fail here for want of memory, and then the engine is not made.
void prependScriptFolder(lua_State* L, const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) {
        return;
    }
    StackRestorer restore(L);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "path");
    const char* current = lua_tostring(L, -1);
    const std::string searchPath =
        folder + "/?.lua;" + folder + "/?/init.lua;" + (current != nullptr ? current : "");
    lua_pushlstring(L, searchPath.data(), searchPath.size());
    lua_setfield(L, -3, "path");
}

// Text mode only: a malformed binary chunk can crash the process, a text one cannot.
bool loadAndRun(lua_State* L, const std::string& path) {
    StackRestorer restore(L);
    lua_pushcfunction(L, &addTraceback);
    if (luaL_loadfilex(L, path.c_str(), "t") != LUA_OK) {
        PLOG_ERROR << "Lua script " << path << " could not be loaded: " << errorText(L, -1);
        return false;
    }
    if (lua_pcall(L, 0, 0, restore.top() + 1) != LUA_OK) {
        PLOG_ERROR << "Lua script " << path << " failed while running: " << errorText(L, -1);
        return false;
    }
    return true;
}

// What runPendingCall needs and what it reports, kept on the C++ side of the protected call.
struct PendingCall {
    const std::vector<pKValue>& args;
    const std::string& name;
    const std::string& table;
    int maxResults;
    bool found = false;
    std::vector<pKValue> results;
    std::optional<std::string> failure;
};

// Leaves the function on the stack, or returns false (and leaves the stack as it found it)
// when the table or the function is nil.
bool pushFunction(lua_State* L, const std::string& name, const std::string& table) {
    if (table == "Global") {
        lua_pushglobaltable(L);
    } else if (lua_getglobal(L, table.c_str()) == LUA_TNIL) {
        lua_pop(L, 1);
        return false;
    }
    const bool present = lua_getfield(L, -1, name.c_str()) != LUA_TNIL;
    lua_remove(L, -2);
    if (!present) {
        lua_pop(L, 1);
    }
    return present;
}

// Runs inside lua_pcall, so lookups, conversions and the call itself may raise. A C++
// exception would reach Lua's own catch and lose its text, so it is kept here instead; Lua's
// errors are no std::exception and pass through.
int runPendingCall(lua_State* L) {
    auto& call = *static_cast<PendingCall*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    if (!pushFunction(L, call.name, call.table)) {
        return 0;
    }
    call.found = true;
    const int argCount = static_cast<int>(call.args.size());
    luaL_checkstack(L, argCount, "too many arguments");
    for (const auto& arg : call.args) {
        pushValue(L, arg ? *arg : KValue());
    }
    lua_call(L, argCount, LUA_MULTRET);
    int resultCount = lua_gettop(L);
    if (call.maxResults > 0) {
        resultCount = std::min(resultCount, call.maxResults);
    }
    try {
        call.results.reserve(static_cast<std::size_t>(resultCount));
        for (int index = 1; index <= resultCount; ++index) {
            call.results.push_back(std::make_shared<KValue>(readValue(L, index)));
        }
    } catch (const std::exception& error) {
        call.failure = error.what();
    }
    return 0;
}

std::string describeFunction(const std::string& name, const std::string& table,
                             const std::string& context) {
    std::string text = "Lua function " + name;
    if (table != "Global") {
        text += " of table " + table;
    }
    if (!context.empty()) {
        text += " (" + context + ")";
    }
    return text;
}

class DefaultScriptEngine final : public ScriptEngine {
public:
    explicit DefaultScriptEngine(const std::string& path)
        : publication_(lua_->state.get(), guard_) {
        lua_State* L = lua_->state.get();
        // Installed on the main thread once the guard is published; coroutines inherit it.
        lua_sethook(L, &raiseWhenInterrupted, LUA_MASKCOUNT, kInstructionsPerInterruptCheck);
        luaL_openlibs(L);
        prependScriptFolder(L, path);
        loaded_ = loadAndRun(L, path);
    }

    // Code holding the guard either finishes first or finds the state closed. A thread inside
    // the state is never waited for (it may be waiting for this one): the guard then closes the
    // state once that thread has let go of it.
    ~DefaultScriptEngine() override {
        std::unique_lock lock(guard_->mutex(), std::try_to_lock);
        if (!lock.owns_lock()) {
            guard_->markClosed(std::move(lua_));
            return;
        }
        guard_->markClosed(nullptr);
        lua_.reset();
    }

    // The guard stays open for as long as the engine lives.
    StateHandle acquireState() override { return StateHandle(guard_, guard_->enter(), lua_->view); }

    std::optional<StateHandle> tryAcquireState(std::chrono::milliseconds timeout) override {
        auto lock = guard_->tryEnter(timeout);
        if (!lock.owns_lock()) {
            return std::nullopt;
        }
        return StateHandle(guard_, std::move(lock), lua_->view);
    }

    bool validate() const override { return loaded_; }

    expected<std::vector<pKValue>> callFunction(const std::vector<pKValue>& args,
                                                const std::string& name, bool required,
                                                const std::string& table,
                                                const std::string& context, int results) override {
        try {
            return callLocked(args, name, required, table, context, results);
        } catch (const std::exception& error) {
            PLOG_ERROR << describeFunction(name, table, context) << " failed: " << error.what();
            return unexpected(QXErrc::OperationFailed);
        }
    }

    void notifyStarted(bool started) override { started_.store(started); }
    void afterStep() override { steps_.fetch_add(1); }
    bool isStarted() const override { return started_.load(); }
    std::uint64_t stepCount() const override { return steps_.load(); }

private:
    // Publishes the guard for as long as the engine lives, so that guardOf() finds it from the
    // state's pointer; a state that the engine closes itself runs its __gc metamethods while it
    // is still published.
    class GuardPublication {
    public:
        GuardPublication(lua_State* L, const std::shared_ptr<StateGuard>& guard) : guard_(guard) {
            publishGuard(L, guard_);
        }
        ~GuardPublication() { withdrawGuard(guard_); }
        GuardPublication(const GuardPublication&) = delete;
        GuardPublication& operator=(const GuardPublication&) = delete;

    private:
        std::shared_ptr<StateGuard> guard_;
    };

    expected<std::vector<pKValue>> callLocked(const std::vector<pKValue>& args,
                                              const std::string& name, bool required,
                                              const std::string& table, const std::string& context,
                                              int results) {
        std::lock_guard lock(guard_->mutex());
        lua_State* L = lua_->state.get();
        PendingCall call{args, name, table, results, false, {}, std::nullopt};
        if (!lua_checkstack(L, 3)) {
            throw std::bad_alloc();
        }
        StackRestorer restore(L);
        lua_pushcfunction(L, &addTraceback);
        lua_pushcfunction(L, &runPendingCall);
        lua_pushlightuserdata(L, &call);
        if (lua_pcall(L, 1, 0, restore.top() + 1) != LUA_OK) {
            PLOG_ERROR << describeFunction(name, table, context) << " failed: " << errorText(L, -1);
            return unexpected(QXErrc::OperationFailed);
        }
        if (call.failure) {
            PLOG_ERROR << describeFunction(name, table, context) << " failed: " << *call.failure;
            return unexpected(QXErrc::OperationFailed);
        }
        if (!call.found && required) {
            PLOG_ERROR << describeFunction(name, table, context) << " not found";
            return unexpected(QXErrc::NotFound);
        }
        return std::move(call.results);
    }

    std::shared_ptr<StateGuard> guard_ = std::make_shared<StateGuard>();
    std::shared_ptr<OwnedState> lua_ = std::make_shared<OwnedState>();
    GuardPublication publication_;
    bool loaded_ = false;
    std::atomic<bool> started_{false};
    std::atomic<std::uint64_t> steps_{0};
};

}  // namespace

std::unique_ptr<iface::ScriptEngine> createDefaultScriptEngine(const std::string& path,
                                                               bool failOnLoadError) {
    auto engine = std::make_unique<DefaultScriptEngine>(path);
    if (failOnLoadError && !engine->validate()) {
        return nullptr;
    }
    return engine;
}

}  // namespace tavrin::qx::internal
