#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qx/iface/script_engine.h"

struct lua_State;

namespace tavrin::qx {

// The Lua states of one instance (its main state, its workers' and its event workers' states)
// and the stop requests that must end the script code running in them. A stop request lasts
// from the moment a stop, an unload or the end of the instance's controller is asked for
// until that call returns. While one is open the instance's script sleeps end at once, and
// once the script engine's grace period has passed since the first open request began, script
// code running in any of these states is interrupted. A load or a start that waits on script
// callbacks keeps a stop asked for during it in force until it has ended, so that the stop
// reaches a callback that never returns even when the stop itself had nothing to wait for.
//
// Only the instance's own states are listed: a state that other instances use (the solution's)
// is never interrupted. Nothing here takes a lock that a load, a start or a stop holds, so a
// request always reaches the code it waits for.
class InstanceScriptStates {
public:
    class StopRequest {
    public:
        StopRequest() = default;
        explicit StopRequest(std::shared_ptr<InstanceScriptStates> states);
        StopRequest(StopRequest&& other) noexcept = default;
        StopRequest& operator=(StopRequest&&) = delete;
        StopRequest(const StopRequest&) = delete;
        StopRequest& operator=(const StopRequest&) = delete;
        ~StopRequest();

    private:
        std::shared_ptr<InstanceScriptStates> states_;
    };

    class CallbackWait {
    public:
        explicit CallbackWait(std::shared_ptr<InstanceScriptStates> states);
        CallbackWait(const CallbackWait&) = delete;
        CallbackWait& operator=(const CallbackWait&) = delete;
        ~CallbackWait();

    private:
        std::shared_ptr<InstanceScriptStates> states_;
    };

    static StopRequest requestStop(const std::shared_ptr<InstanceScriptStates>& states);
    static CallbackWait awaitCallbacks(const std::shared_ptr<InstanceScriptStates>& states);

    // Lists the state of `L` (any thread of it), interrupting it at once when a request is due.
    void addState(lua_State* L, bool isMainState);
    // Whether `L` is a thread of the instance's main state.
    bool isMainState(lua_State* L) const;
    // Sleeps for `duration`, or less when a stop is asked for or already open.
    void sleepFor(std::chrono::milliseconds duration);

private:
    using Guard = iface::ScriptEngine::StateGuard;

    void beginRequest();
    void endRequest();
    void beginWait();
    void endWait();
    bool stopInForceLocked() const;
    void settleLocked(std::vector<std::shared_ptr<Guard>>& touched);

    mutable std::mutex mutex_;
    std::condition_variable stopAsked_;
    std::vector<std::weak_ptr<Guard>> states_;
    std::weak_ptr<Guard> mainState_;
    int openRequests_ = 0;
    int waits_ = 0;
    bool waitsCancelled_ = false;
    std::uint64_t requestsMade_ = 0;
    std::optional<std::chrono::steady_clock::time_point> interruptDue_;
};

}  // namespace tavrin::qx
