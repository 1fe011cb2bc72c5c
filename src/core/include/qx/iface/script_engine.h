#pragma once

// A script engine owns one Lua state, the script loaded into it and the lock that every thread
// entering the state must hold. Lua has no locks of its own, so a state is entered by one OS
// thread at a time: calls, pushes, reference copies and releases, and raised errors all count.
//
// The lock is recursive (a thread already inside its state may call into it again) and can be
// tried for a while (a worker takes it in short attempts and gives up when asked to stop). The
// timed attempts poll try_lock: ThreadSanitizer in this toolchain does not see the clock-based
// lock that a std::recursive_timed_mutex uses, and would report every such unlock. It lives in a
// StateGuard shared with everyone who may enter the state later; the guard can be found from
// any lua_State* of the state, coroutines included, and closures keep it weakly as the state's
// liveness token: an expired guard, or one that reports the state closed, means "do nothing".
//
// A Lua error raised with no protected call active reaches the engine's panic function, which
// empties the stack and throws it as a C++ exception (sol::error). Raised at the state's base
// level that leaves the state as good as before; raised inside an unprotected lua_call it leaves
// Lua's count of nested C calls raised for good, and after about 200 such escapes the state
// refuses every call. Call Lua through protected calls.
//
// Script code can be interrupted: once an interrupt is due on a state, Lua code running in it
// raises the Lua error "instance is stopping" (without a position), checked by a count hook
// every few thousand Lua instructions in every thread of the state. Code blocked in a C
// function is not interrupted. The owner of a state uses this to end script code that keeps a
// stop waiting: it makes the interrupt due kStopGracePeriod after the stop began.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sol/forward.hpp>

#include "qx/errors.h"
#include "qx/export.h"
#include "qx/kvalue.h"

struct lua_State;

namespace tavrin::qx::iface {

class QX_API ScriptEngine {
public:
    using Mutex = std::recursive_mutex;

    // Shared by an engine and everyone who enters its state. A dying engine marks the guard
    // closed, so "lock, then check isOpen()" is the way in for code that may outlive the engine.
    // It closes its state at once unless another thread is inside, which may be waiting for the
    // thread that drops the engine (a delivery that stops the instance whose worker this is);
    // then the state closes when the guard dies, after the last thread inside has left.
    class QX_API StateGuard {
    public:
        StateGuard() = default;
        ~StateGuard();
        StateGuard(const StateGuard&) = delete;
        StateGuard& operator=(const StateGuard&) = delete;

        Mutex& mutex() noexcept { return mutex_; }
        bool isOpen() const noexcept { return open_.load(); }

        // Lua code running in the state from `due` on is interrupted, until cancelInterrupt().
        // Any thread may call these.
        void interruptFrom(std::chrono::steady_clock::time_point due) noexcept;
        void cancelInterrupt() noexcept;
        bool interruptDue() const noexcept;

        // The mutex, locked, while the state is still open; an empty lock once it has closed.
        std::unique_lock<Mutex> enter();
        // As enter(), giving up after `timeout`: the lock is empty then too.
        std::unique_lock<Mutex> tryEnter(std::chrono::milliseconds timeout);

        // For the engine only, as it goes: `orphanedState` (empty when the engine closed its
        // state itself) owns the state and is released when the guard dies.
        void markClosed(std::shared_ptr<void> orphanedState) noexcept;

    private:
        static constexpr auto kNoInterrupt = std::chrono::steady_clock::duration::max();

        Mutex mutex_;
        std::atomic<bool> open_{true};
        std::atomic<std::chrono::steady_clock::rep> interruptDue_{kNoInterrupt.count()};
        std::shared_ptr<void> orphanedState_;
    };

    // Exclusive use of the engine's state until the handle dies. Move-only. The handle keeps the
    // guard (and so the mutex) alive, but not the engine: it must not outlive its engine.
    class QX_API StateHandle {
    public:
        StateHandle(std::shared_ptr<StateGuard> guard, std::unique_lock<Mutex> lock,
                    sol::state_view& state) noexcept;
        StateHandle(StateHandle&& other) noexcept;
        StateHandle& operator=(StateHandle&& other) noexcept;
        StateHandle(const StateHandle&) = delete;
        StateHandle& operator=(const StateHandle&) = delete;
        ~StateHandle();

        sol::state_view& state() const noexcept { return *state_; }
        sol::state_view& operator*() const noexcept { return *state_; }
        sol::state_view* operator->() const noexcept { return state_; }

    private:
        std::shared_ptr<StateGuard> guard_;  // declared first: the lock is released before it
        std::unique_lock<Mutex> lock_;
        sol::state_view* state_;
    };

    // How long script code of a stopping instance may go on before it is interrupted: a step
    // or callback that ends within this time is never cut short.
    static constexpr std::chrono::seconds kStopGracePeriod{3};

    virtual ~ScriptEngine();

    virtual StateHandle acquireState() = 0;
    // Whether the script file was loaded and its top-level code ran without an error.
    virtual bool validate() const = 0;
    // Calls `name`, looked up in the globals when `table` is "Global" and otherwise in the global
    // table named `table`, with `args` (a null one passes nil). A missing function is success
    // with no results unless `required` (then NotFound); a Lua error is logged with `context`
    // and gives OperationFailed. `results` 0 keeps every result, otherwise at most that many.
    // Takes the state lock, and never throws.
    virtual expected<std::vector<pKValue>> callFunction(const std::vector<pKValue>& args,
                                                        const std::string& name, bool required,
                                                        const std::string& table,
                                                        const std::string& context,
                                                        int results) = 0;
    // Neither touches the state nor takes its lock: workers call afterStep() without it.
    virtual void notifyStarted(bool started) = 0;
    virtual void afterStep() = 0;

    // As acquireState(), giving up after `timeout`.
    virtual std::optional<StateHandle> tryAcquireState(std::chrono::milliseconds timeout) = 0;
    virtual bool isStarted() const = 0;
    virtual std::uint64_t stepCount() const = 0;

    // The guard of the engine whose state `L` (any live thread of it) belongs to; null for a
    // null pointer or a state that no core engine made.
    static std::shared_ptr<StateGuard> guardOf(lua_State* L);

protected:
    ScriptEngine() = default;
    // An engine publishes its guard once its state exists and withdraws it after closing it.
    static void publishGuard(lua_State* L, const std::shared_ptr<StateGuard>& guard);
    static void withdrawGuard(const std::shared_ptr<StateGuard>& guard);

    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;
};

}  // namespace tavrin::qx::iface
