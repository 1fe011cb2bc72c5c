#include "lua_workers_impl.h"

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include <plog/Log.h>
#include <sol/sol.hpp>

#include "instance_impl.h"
#include "instance_impl_lua.h"
#include "qx/config.h"
#include "qx/events.h"
#include "qx/factory.h"
#include "qx/iface/instance.h"
#include "qx/iface/lua_manager.h"
#include "qx/iface/script_engine.h"
#include "qx/iface/solution.h"
#include "qx/instance_controller_registry.h"
#include "qx/kvalue.h"
#include "qx/lua_convert.h"
#include "qx/performance.h"
#include "qx/system.h"
#include "qx/thread.h"
#include "qx/tracy.h"
#include "qx/util.h"
#include "source_label.h"

namespace tavrin::qx {
namespace {

using EngineFactory = api::factory::Factory<iface::ScriptEngine, const std::string&, bool>;
using std::chrono::milliseconds;

constexpr auto kStartPoll = milliseconds(50);
constexpr auto kReportPoll = milliseconds(50);
constexpr auto kRegistryPoll = milliseconds(50);
constexpr auto kPausedPass = milliseconds(10);
constexpr auto kStateAttempt = milliseconds(10);

// Step results of a worker pass. Any value other than success and failure lets the worker go
// on without counting the step; kStepNone is also the value before the first step, so a worker
// that starts while the instance is paused waits instead of failing.
constexpr int kStepFail = 0;
constexpr int kStepSuccess = 1;
constexpr int kStepRaised = 2;
constexpr int kStepNone = -1;

constexpr std::size_t kMaxIntervalSamples = 50;
constexpr std::size_t kMinIntervalSamples = 20;
constexpr std::int64_t kReportPeriodMs = 999;
constexpr int kCounterSamples = 200;

// Successful steps under one "solution name + instance name" key, shared by every worker in
// the process whose instance gives that key; a report shows the key's steps since its last one.
//
// Each worker counts its own steps in a share of the key that only it writes, on a cache line
// of its own, so a step takes no lock and no read-modify-write: eight workers of one key that
// all added to one count, even atomically, would hand its cache line from one to the next on
// every step. A report, at most once a second per worker, takes the key's lock and adds up the
// shares; the lock also keeps the reports of one key in the order they took their steps. The
// process-wide lock guards only the table, when a key's entry is found or made. Entries are
// never removed: a worker may keep its entry's address while its key stays the same.
constexpr std::size_t kCacheLineBytes = 64;

struct alignas(kCacheLineBytes) StepShare {
    std::atomic<std::uint64_t> steps{0};

    // Only the share's own worker writes it, so the load and store cannot lose a step.
    void add() {
        steps.store(steps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
};

class StepCounter {
public:
    void join(const StepShare& share) {
        std::lock_guard lock(mutex_);
        shares_.push_back(&share);
    }

    // The steps of a share that leaves stay with the key, for its next report.
    void leave(const StepShare& share) {
        std::lock_guard lock(mutex_);
        leftSteps_ += share.steps.load(std::memory_order_relaxed);
        std::erase(shares_, &share);
    }

    void report(iface::Instance& instance) {
        std::lock_guard lock(mutex_);
        std::uint64_t total = leftSteps_;
        for (const StepShare* share : shares_) {
            total += share->steps.load(std::memory_order_relaxed);
        }
        instance.setFPSLabel(static_cast<float>(total - reportedSteps_));
        reportedSteps_ = total;
    }

private:
    std::mutex mutex_;
    std::vector<const StepShare*> shares_;
    std::uint64_t leftSteps_ = 0;
    std::uint64_t reportedSteps_ = 0;
};

std::map<std::string, StepCounter, std::less<>> stepCounters;
std::mutex stepCountersMutex;

StepCounter& stepCounterOf(const std::string& key) {
    std::lock_guard lock(stepCountersMutex);
    return stepCounters.try_emplace(key).first->second;
}

// The step-count entry of one instance's key, looked up again only when the names that make
// the key may have changed: when the instance's names version has moved or its linked solution
// has gone (a solution's own name is fixed once it is initialised). So a step neither copies
// the names nor takes the table's lock. An instance of another kind has no names version: its
// names are read at every step, and only a different key is looked up again.
class StepCounterLink {
public:
    explicit StepCounterLink(iface::Instance& instance)
        : instance_(instance), versioned_(dynamic_cast<const InstanceImpl*>(&instance)) {}

    ~StepCounterLink() {
        if (counter_ != nullptr) {
            counter_->leave(share_);
        }
    }

    // The key's entry keeps the share's address.
    StepCounterLink(const StepCounterLink&) = delete;
    StepCounterLink& operator=(const StepCounterLink&) = delete;

    // Counts one step under the instance's current key; with `report`, then reports the key.
    void count(bool report) {
        if (counter_ == nullptr || !namesUnchanged()) {
            relink();
        }
        share_.add();
        if (report) {
            counter_->report(instance_);
        }
    }

private:
    bool namesUnchanged() const {
        return versioned_ != nullptr && versioned_->namesVersion() == namesVersion_ &&
               (!linkedToSolution_ || !solution_.expired());
    }

    // The version is read before the names, so a change made meanwhile shows at the next step.
    void relink() {
        if (versioned_ != nullptr) {
            namesVersion_ = versioned_->namesVersion();
        }
        const auto solution = instance_.getSolution();
        freshKey_.clear();
        if (solution) {
            freshKey_ += solution->getName();
        }
        freshKey_ += instance_.getName();
        solution_ = solution;
        linkedToSolution_ = solution != nullptr;
        if (counter_ == nullptr || freshKey_ != key_) {
            key_.swap(freshKey_);
            if (counter_ != nullptr) {
                counter_->leave(share_);
            }
            share_.steps.store(0, std::memory_order_relaxed);
            counter_ = &stepCounterOf(key_);
            counter_->join(share_);
        }
    }

    iface::Instance& instance_;
    const InstanceImpl* versioned_;
    std::uint64_t namesVersion_ = 0;
    std::weak_ptr<iface::Solution> solution_;
    bool linkedToSolution_ = false;
    std::string key_;
    std::string freshKey_;
    StepCounter* counter_ = nullptr;
    StepShare share_;
};

// Which Lua workers object, and so which instance, the calling thread is a script thread of.
struct ScriptThreadOwner {
    const LuaWorkersImpl* workers = nullptr;
    const iface::Instance* instance = nullptr;
};
// In the static TLS block: the plug-in is loaded with dlopen, and a dynamically allocated block
// can sit where LeakSanitizer misreads it as a block with an old glibc header and crashes at
// exit. Sixteen bytes fit easily in the space glibc keeps for such libraries.
[[gnu::tls_model("initial-exec")]] thread_local ScriptThreadOwner scriptThreadOwner;

class ScriptThreadMark {
public:
    ScriptThreadMark(const LuaWorkersImpl* workers, const iface::Instance* instance)
        : previous_(scriptThreadOwner) {
        scriptThreadOwner = {workers, instance};
    }
    ~ScriptThreadMark() { scriptThreadOwner = previous_; }
    ScriptThreadMark(const ScriptThreadMark&) = delete;
    ScriptThreadMark& operator=(const ScriptThreadMark&) = delete;

private:
    ScriptThreadOwner previous_;
};

// The instance for the length of one use: a strong reference, except on the object's own
// script threads, which must never become the instance's last owner.
struct InstanceUse {
    std::shared_ptr<iface::Instance> keep;
    iface::Instance* instance = nullptr;
};

InstanceUse useInstance(const std::weak_ptr<iface::Instance>& weak, iface::Instance* raw,
                        bool onOwnScriptThread) {
    if (onOwnScriptThread) {
        return {nullptr, weak.expired() ? nullptr : raw};
    }
    auto strong = weak.lock();
    auto* instance = strong.get();
    return {std::move(strong), instance};
}

// Lets a new worker go on once createWorker knows whether the registry took its thread.
class StartGate {
public:
    void settle(bool registered) {
        {
            std::lock_guard lock(mutex_);
            state_ = registered ? State::Registered : State::Refused;
        }
        settled_.notify_all();
    }

    bool awaitRegistered() {
        std::unique_lock lock(mutex_);
        settled_.wait(lock, [this] { return state_ != State::Pending; });
        return state_ == State::Registered;
    }

private:
    enum class State { Pending, Registered, Refused };
    std::mutex mutex_;
    std::condition_variable settled_;
    State state_ = State::Pending;
};

// Core failures on script threads that go on anyway are reported on standard output.
void printFailure(const std::error_code& error) {
    std::cout << "Function call returned: " << error.message() << std::flush;
}

std::int64_t wallClockMs() {
    return std::chrono::duration_cast<milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void setOsThreadName(const char* name) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

std::string luaErrorText(const sol::protected_function_result& result) {
    const sol::error error = result;
    return error.what();
}

// Workers and event workers report a missing init or per-step function alike.
void logMissingInit(const std::string& name) {
    PLOG_WARNING << "[worker] Missing or invalid onInit function for worker specified (" << name
                 << ")";
}

// Counted before the thread starts, so the host never sees zero while the task is pending.
template <class Task>
void runDetached(Task task) {
    ++api::thread::detachedThreadCount;
    try {
        std::thread([task = std::move(task)] {
            struct CountDown {
                ~CountDown() { --api::thread::detachedThreadCount; }
            } countDown;
            task();
        }).detach();
    } catch (...) {
        --api::thread::detachedThreadCount;
        throw;
    }
}

void logMissingRun(const std::string& name) {
    PLOG_ERROR << "[worker] Missing or invalid onRun function for worker specified (" << name
               << ")";
}

// Calls a worker's or event worker's init function with the instance, in the state of `L`
// (whose lock the caller holds); false when it raised. Its result is only checked for a boolean.
// The caller keeps the instance alive: the value made for it takes no strong reference, so a
// script thread never becomes its instance's last owner.
bool runInitFunction(const sol::protected_function& init, lua_State* L, iface::Instance* instance) {
    const sol::object instanceValue = internal::makeInstanceValue(L, instance);
    const auto result = init(instanceValue);
    if (!result.valid()) {
        PLOG_ERROR << "[worker] OnInit function failed: " << luaErrorText(result);
        return false;
    }
    if (result.return_count() == 0 || result.get_type() != sol::type::boolean) {
        PLOG_ERROR << "OnInit should return a boolean!";
    }
    return true;
}

int lowThirtyTwoBits(std::int64_t whole) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
}

// The number a run function returned, as a 32-bit step result: Lua integers keep their low 32
// bits, other values are rounded half away from zero first. Values that have no 64-bit rounding
// (NaN, infinities, out of range) count as neither success nor failure.
int numberAsStepResult(lua_State* L, int slot) {
    if (lua_isinteger(L, slot)) {
        return lowThirtyTwoBits(lua_tointeger(L, slot));
    }
    constexpr double kTwoTo63 = 9223372036854775808.0;
    const double rounded = std::round(lua_tonumber(L, slot));
    if (!std::isfinite(rounded) || rounded < -kTwoTo63 || rounded >= kTwoTo63) {
        return kStepNone;
    }
    return lowThirtyTwoBits(static_cast<std::int64_t>(rounded));
}

std::string textAt(lua_State* L, int slot) {
    std::size_t length = 0;
    const char* text = lua_tolstring(L, slot, &length);
    return text != nullptr ? std::string(text, length) : std::string();
}

// What one call of a run function gave.
struct StepCall {
    int result = kStepSuccess;
    std::optional<std::string> raised;
    std::optional<std::string> returnedText;
};

// The call's status and its results, which begin at `first`. An error value is read as sol
// reads it: a string as it is, a number in Lua's text form (from a copy, so the value keeps its
// type), anything else as empty text.
StepCall classifyStep(lua_State* L, int status, int first, int count) {
    if (status != LUA_OK) {
        lua_pushvalue(L, first);
        std::string text = textAt(L, -1);
        lua_pop(L, 1);
        return {kStepRaised, std::move(text), std::nullopt};
    }
    if (count == 0) {
        return {};
    }
    switch (lua_type(L, first)) {
        case LUA_TBOOLEAN:
            return {lua_toboolean(L, first) ? kStepSuccess : kStepFail, std::nullopt, std::nullopt};
        case LUA_TSTRING:
            return {kStepFail, std::nullopt, textAt(L, first)};
        case LUA_TNUMBER:
            return {numberAsStepResult(L, first), std::nullopt, std::nullopt};
        default:
            return {};
    }
}

// Puts the stack back where a call found it, also when reading the results throws.
class StackTopGuard {
public:
    explicit StackTopGuard(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
    ~StackTopGuard() { lua_settop(L_, top_); }
    StackTopGuard(const StackTopGuard&) = delete;
    StackTopGuard& operator=(const StackTopGuard&) = delete;

    int top() const { return top_; }

private:
    lua_State* L_;
    int top_;
};

// Calls a run function with `nowMs` as its protected_function would: the same function
// reference and message handler, the same stack check, lua_pcall with every result. It is made
// on the Lua API itself because the result object that a sol call builds and releases (two
// checks for an exception in flight and a rotation of the results) costs about as much as a
// trivial Lua call, on every step.
StepCall callStepFunction(const sol::protected_function& function, std::int64_t nowMs) {
    lua_State* L = function.lua_state();
    const StackTopGuard restore(L);
    luaL_checkstack(L, 3, "too many arguments");
    int handler = 0;
    if (function.get_error_handler().valid()) {
        function.get_error_handler().push(L);
        handler = lua_gettop(L);
    }
    function.push(L);
    lua_pushinteger(L, static_cast<lua_Integer>(nowMs));
    const int status = lua_pcall(L, 1, LUA_MULTRET, handler);
    const int first = restore.top() + (handler != 0 ? 2 : 1);
    return classifyStep(L, status, first, lua_gettop(L) - first + 1);
}

// Pushes the global `name`, through the globals' metamethods. lua_getglobal finds the interned
// name through Lua's cache of C strings; a name holding a zero byte is looked up whole instead.
void pushGlobal(lua_State* L, const std::string& name) {
    if (name.find('\0') == std::string::npos) {
        lua_getglobal(L, name.c_str());
        return;
    }
    lua_pushglobaltable(L);
    lua_pushlstring(L, name.data(), name.size());
    lua_gettable(L, -2);
    lua_remove(L, -2);
}

// Delivers bus events of one topic to a Lua function of an event worker's own state. The
// engine is held strongly, so the state lives as long as the binding; the instance weakly.
class EventWorkerCallback {
public:
    EventWorkerCallback(std::string functionName, std::shared_ptr<iface::ScriptEngine> engine,
                        lua_State* mainThread, std::weak_ptr<iface::Instance> instance)
        : functionName_(std::move(functionName)),
          engine_(std::move(engine)),
          mainThread_(mainThread),
          guard_(iface::ScriptEngine::guardOf(mainThread)),
          instance_(std::move(instance)) {}

    // The function is called from the stack, as a sol::protected_function would call it in a
    // state that no sol::state installed a default message handler in (the engine's states are
    // such), but without the registry references such an object and a sol::object argument
    // make for every event. The state is entered through its guard, which the held engine keeps
    // open: a state handle would copy the guard's shared pointer for every event.
    void operator()(const pKValue& value, const std::string& text) const {
        (void)api::thread::setActiveInstance(instance_);
        const auto lock = guard_->enter();
        if (!lock.owns_lock()) {
            return;
        }
        lua_State* L = mainThread_;
        const int base = lua_gettop(L);
        luaL_checkstack(L, 4, "too many arguments");
        if (value) {
            api::lua::pushValue(L, *value);
        } else {
            lua_pushnil(L);
        }
        pushGlobal(L, functionName_);
        lua_insert(L, -2);
        lua_pushlstring(L, text.data(), text.size());
        const int status = lua_pcall(L, 2, 0, 0);
        if (status != LUA_OK) {
            const int results = lua_gettop(L) - base;
            const sol::protected_function_result result(L, base + 1, results, results,
                                                        static_cast<sol::call_status>(status));
            PLOG_ERROR << "onCallback returned: " << luaErrorText(result);
        }
    }

private:
    std::string functionName_;
    std::shared_ptr<iface::ScriptEngine> engine_;
    lua_State* mainThread_;
    std::shared_ptr<iface::ScriptEngine::StateGuard> guard_;
    std::weak_ptr<iface::Instance> instance_;
};

}  // namespace

// Counts one worker thread as live from before its start until its very last action, so that
// stop() can wait for workers nobody else waits for.
class LuaWorkersImpl::LiveWorkerTicket {
public:
    explicit LiveWorkerTicket(LuaWorkersImpl& owner) : owner_(&owner) {
        std::lock_guard lock(owner_->liveWorkersMutex_);
        ++owner_->liveWorkers_;
    }
    LiveWorkerTicket(LiveWorkerTicket&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)) {}
    LiveWorkerTicket& operator=(LiveWorkerTicket&&) = delete;
    LiveWorkerTicket(const LiveWorkerTicket&) = delete;
    LiveWorkerTicket& operator=(const LiveWorkerTicket&) = delete;

    ~LiveWorkerTicket() {
        if (owner_ == nullptr) {
            return;
        }
        // Notified under the lock: the waiter may destroy the object as soon as it wakes.
        std::lock_guard lock(owner_->liveWorkersMutex_);
        --owner_->liveWorkers_;
        owner_->liveWorkersChanged_.notify_all();
    }

private:
    LuaWorkersImpl* owner_;
};

// One run of a worker thread from its pinning to its step loop's end: its engine, its two Lua
// functions and its step bookkeeping.
class LuaWorkersImpl::WorkerRun {
public:
    WorkerRun(LuaWorkersImpl& owner, iface::Instance& instance, const std::string& initFn,
              const std::string& runFn)
        : owner_(owner),
          instance_(instance),
          initFn_(initFn),
          runFn_(runFn),
          stepCounter_(instance) {}

    // The function references belong to the worker's state: they are released while holding
    // it, or forgotten when another thread keeps it busy (the state frees them when it closes).
    ~WorkerRun() {
        if (!engine_ || (!init_ && !run_)) {
            return;
        }
        if (auto handle = engine_->tryAcquireState(kStateAttempt)) {
            init_.reset();
            run_.reset();
            return;
        }
        for (auto* function : {&init_, &run_}) {
            if (*function) {
                (*function)->abandon();
            }
        }
    }

    WorkerRun(const WorkerRun&) = delete;
    WorkerRun& operator=(const WorkerRun&) = delete;

    // Prepares the worker, reports to createWorker and steps. Returns whether the thread ends
    // through the exit steps.
    bool run() {
        switch (prepare()) {
            case Prepared::Ready:
                stepLoop();
                logWhyLoopEnded();
                return true;
            case Prepared::EndWithExitSteps:
                return true;
            case Prepared::EndQuietly:
                return false;
        }
        return false;
    }

private:
    enum class Prepared { Ready, EndWithExitSteps, EndQuietly };

    Prepared prepare() {
        pinIfConfigured();
        while (!api::thread::current::isWorkerThread()) {
            std::this_thread::sleep_for(kRegistryPoll);
        }
        if (auto active = api::thread::setActiveInstance(owner_.instance_); !active) {
            printFailure(active.error());
        }
        if (!file_exists(owner_.scriptPath_)) {
            PLOG_ERROR << "Lua script " << owner_.scriptPath_ << " does not exist";
            owner_._setWorkerState(QXErrc::NotFound, false);
            return Prepared::EndWithExitSteps;
        }
        if (!makeEngine() || !engine_->validate()) {
            owner_._setWorkerState(QXErrc::NotInitialized, false);
            return Prepared::EndQuietly;
        }
        if (!init_->valid()) {
            logMissingInit(initFn_);
            owner_._setWorkerState(QXErrc::OperationFailed, false);
            return Prepared::EndQuietly;
        }
        if (!callInit()) {
            owner_._setWorkerState(QXErrc::OperationFailed, false);
            return Prepared::EndQuietly;
        }
        if (!run_->valid()) {
            logMissingRun(runFn_);
            owner_._setWorkerState(QXErrc::OperationFailed, false);
            return Prepared::EndQuietly;
        }
        instance_.setState(InstanceState::Running);
        owner_._setWorkerState(QXErrc::Success, true);
        lastStepMs_ = wallClockMs();
        lastReportMs_ = 0;
        return Prepared::Ready;
    }

    static void pinIfConfigured() {
        const auto pin = api::config::getValue<bool>("/system/pin_instance_on_core");
        if (!pin || !*pin) {
            return;
        }
        if (auto pinned = api::thread::pinOnCpuCore(); !pinned) {
            printFailure(pinned.error());
        }
    }

    // The worker's own state, prepared with the init handlers, and its two functions.
    bool makeEngine() {
        auto engine = EngineFactory::create("DEFAULT", owner_.scriptPath_, false);
        if (!engine) {
            return false;
        }
        engine_ = std::move(*engine);
        const auto handle = engine_->acquireState();
        sol::state_view& lua = handle.state();
        owner_.scriptStates_->addState(lua.lua_state(), false);
        (void)iface::LuaManager::initHandlers(lua);
        init_ = lua[initFn_];
        run_ = lua[runFn_];
        stateGuard_ = iface::ScriptEngine::guardOf(lua.lua_state());
        return true;
    }

    bool callInit() {
        const auto handle = engine_->acquireState();
        return runInitFunction(*init_, handle->lua_state(), &instance_);
    }

    bool shouldGoOn() { return instance_.isRunning() && keepRunning(); }

    // The entry's keepRunning, read from the table again only once a run state has changed:
    // the table's lock is not taken on every pass.
    bool keepRunning() {
        const std::uint64_t version = owner_.runStatesVersion_.load(std::memory_order_acquire);
        if (version != runStatesSeen_) {
            runStatesSeen_ = version;
            keepRunning_ = owner_._shouldWorkerRun();
        }
        return keepRunning_;
    }

    void stepLoop() {
        while (true) {
            const bool paused = instance_.isPaused();
            instance_.setState(paused ? InstanceState::Paused : InstanceState::Running);
            if (paused && !owner_.runStepRequested_) {
                std::this_thread::sleep_for(kPausedPass);
            } else if (!makeStep()) {
                return;
            }
            if (stepResult_ == kStepFail) {
                PLOG_DEBUG << "instanceStepResult == INSTANCE_STEP_FAIL";
                instance_.setState(InstanceState::Failed);
                return;
            }
            if (!shouldGoOn()) {
                return;
            }
        }
    }

    // The worker's state, held for one step: by the engine's state lock itself, or by a handle
    // of an engine that publishes no guard.
    struct StateEntry {
        std::unique_lock<iface::ScriptEngine::Mutex> lock;
        std::optional<iface::ScriptEngine::StateHandle> handle;

        bool entered() const { return lock.owns_lock() || handle.has_value(); }
    };

    // One attempt at the state, through the guard that the worker keeps for its whole run: a
    // handle from the engine would take a reference to the guard of its own on every step. The
    // guard stays open, since the worker holds the engine.
    StateEntry tryEnterState() {
        if (stateGuard_) {
            return {stateGuard_->tryEnter(kStateAttempt), std::nullopt};
        }
        return {{}, engine_->tryAcquireState(kStateAttempt)};
    }

    // One step; false when the worker is to end before it could enter its state.
    //
    // Another thread may hold the worker's state (a bus delivery into it): the worker waits in
    // short attempts and gives up once it is to end, so such a thread can stop the instance.
    bool makeStep() {
        StateEntry entry = tryEnterState();
        while (!entry.entered()) {
            if (!shouldGoOn()) {
                return false;
            }
            entry = tryEnterState();
        }
        const std::int64_t stepStartMs = wallClockMs();
        const StepCall call = callRun(stepStartMs);
        entry = StateEntry();

        stepResult_ = call.result;
        if (call.raised) {
            PLOG_FATAL << *call.raised;
            instance_.setPause(true);
        }
        if (call.returnedText) {
            PLOG_ERROR << "onRun returned: " << *call.returnedText;
        }
        if (stepResult_ == kStepSuccess) {
            const std::int64_t nowMs = wallClockMs();
            owner_._recordStepInterval(static_cast<float>(nowMs - lastStepMs_));
            lastStepMs_ = nowMs;
        }
        engine_->afterStep();
        const std::int64_t stepEndMs = wallClockMs();
        if (stepResult_ == kStepSuccess) {
            countStep(stepEndMs);
            writeStepCounter(stepStartMs, stepEndMs);
        }
        // Last: whoever asked for this step sees it done, figures included. A release store
        // spares each step a full fence and still publishes the figures with the flag.
        owner_.runStepRequested_.store(false, std::memory_order_release);
        return true;
    }

    StepCall callRun(std::int64_t nowMs) { return callStepFunction(*run_, nowMs); }

    void countStep(std::int64_t stepEndMs) {
        const bool report = stepEndMs - lastReportMs_ > kReportPeriodMs;
        stepCounter_.count(report);
        if (report) {
            lastReportMs_ = stepEndMs;
        }
    }

    void writeStepCounter(std::int64_t stepStartMs, std::int64_t stepEndMs) {
        auto* performance = instance_.performance();
        if (performance == nullptr || !performance->performanceCounterState) {
            return;
        }
        static const std::string kStepCounterName = "InstanceImpl:Step";
        performance->writePerformanceCounter(
            kStepCounterName, static_cast<float>(stepEndMs - stepStartMs), kCounterSamples);
        performance->updatePerformance();
    }

    void logWhyLoopEnded() {
        if (!instance_.isRunning()) {
            PLOG_DEBUG << "InstanceImpl is not running";
        }
        if (!owner_._shouldWorkerRun()) {
            PLOG_DEBUG << "Worker asked to terminate";
        }
    }

    LuaWorkersImpl& owner_;
    iface::Instance& instance_;
    const std::string& initFn_;
    const std::string& runFn_;
    std::shared_ptr<iface::ScriptEngine> engine_;
    std::shared_ptr<iface::ScriptEngine::StateGuard> stateGuard_;
    std::optional<sol::protected_function> init_;
    std::optional<sol::protected_function> run_;
    StepCounterLink stepCounter_;
    std::optional<std::uint64_t> runStatesSeen_;
    bool keepRunning_ = true;
    int stepResult_ = kStepNone;
    std::int64_t lastStepMs_ = 0;
    std::int64_t lastReportMs_ = 0;
};

std::unique_ptr<iface::LuaWorkers> LuaWorkersImpl::create(
    const std::weak_ptr<iface::Instance>& instance) {
    return std::make_unique<LuaWorkersImpl>(instance);
}

LuaWorkersImpl::LuaWorkersImpl() = default;

LuaWorkersImpl::LuaWorkersImpl(std::weak_ptr<iface::Instance> instance)
    : instance_(std::move(instance)) {
    if (const auto live = instance_.lock()) {
        instanceName_ = live->getName();
        instanceRaw_ = live.get();
        if (const auto* impl = dynamic_cast<const InstanceImpl*>(instanceRaw_)) {
            scriptStates_ = impl->scriptStates();
        }
    }
}

LuaWorkersImpl::~LuaWorkersImpl() {
    LuaWorkersImpl::stop();
}

std::string LuaWorkersImpl::_getFullPath(const std::string& path) {
    const std::filesystem::path given(path);
    if (given.has_root_directory()) {
        return path;
    }
    return (std::filesystem::path(api::system::getQxHomeDir()) / given)
        .lexically_normal()
        .generic_string();
}

expected<void> LuaWorkersImpl::loadLuaScript(const std::string& path) {
    const auto wait = InstanceScriptStates::awaitCallbacks(scriptStates_);
    const std::lock_guard load(loadMutex_);
    scriptPath_ = path;
    const std::string fullPath = _getFullPath(path);
    auto loaded = _createAndValidateLuaEngine(fullPath);
    if (loaded) {
        loaded = _executeAndValidateOnCreate();
    }
    lastLoadError_ = loaded ? std::error_code() : loaded.error();
    return loaded;
}

expected<void> LuaWorkersImpl::_createAndValidateLuaEngine(const std::string& fullPath) {
    auto engine = EngineFactory::create("DEFAULT", fullPath, false);
    if (!engine) {
        return unexpected(engine.error());
    }
    luaEngine_ = std::move(*engine);
    if (!luaEngine_->validate()) {
        luaEngine_ = nullptr;
        PLOG_ERROR << "Failed to load lua script: " << fullPath;
        return unexpected(QXErrc::LoadFailed);
    }
    return {};
}

expected<void> LuaWorkersImpl::_executeAndValidateOnCreate() const {
    const auto handle = luaEngine_->acquireState();
    sol::state_view& lua = handle.state();
    scriptStates_->addState(lua.lua_state(), true);
    (void)iface::LuaManager::initHandlers(lua);
    sol::protected_function onCreate = lua["onCreateInstance"];
    if (!onCreate.valid()) {
        PLOG_WARNING << "onCreateInstance not found in " << scriptPath_;
        return {};
    }
    const sol::object instanceValue =
        internal::makeInstanceValue(lua.lua_state(), instance_.lock());
    const auto result = onCreate(instanceValue);
    if (!result.valid()) {
        PLOG_FATAL << luaErrorText(result);
        return unexpected(QXErrc::OperationFailed);
    }
    return {};
}

expected<void> LuaWorkersImpl::start() {
    const auto wait = InstanceScriptStates::awaitCallbacks(scriptStates_);
    const std::lock_guard load(loadMutex_);
    if (workersRunning_) {
        return {};
    }
    _setLastError({});
    mainStarted_ = false;
    if (scriptPath_.empty()) {
        return {};
    }
    if (lastLoadError_) {
        PLOG_ERROR << "Cannot start: the last script load failed";
        return unexpected(lastLoadError_);
    }
    mainThread_ = std::thread([this] { static_cast<iface::LuaWorkers&>(*this).mainThread(); });
    while (!mainStarted_) {
        if (_lastError()) {
            break;
        }
        const auto instance = useInstance(instance_, instanceRaw_, _isOwnScriptThread());
        if (instance.instance != nullptr && !instance.instance->isRunning()) {
            _setLastError(make_error_code(QXErrc::OperationFailed));
            break;
        }
        _awaitStartNews();
    }
    if (const auto error = _lastError()) {
        if (mainThread_.joinable()) {
            mainThread_.join();
        }
        return unexpected(error);
    }
    workersRunning_ = true;
    return {};
}

void LuaWorkersImpl::mainThread() {
    const ScriptThreadMark mark(this, instanceRaw_);
    setOsThreadName("[inst->main]");
    try {
        PLOG_DEBUG << "[main] Thread created";
        if (auto registered =
                api::thread::registerThread(ThreadType::Main, -1, instance_, sourceLabel());
            !registered) {
            _setLastError(registered.error());
            return;
        }
        (void)luaEngine_->callFunction({std::make_shared<KValue>(instanceName_)}, "onStartInstance",
                                       false, "Global", "", 0);
        luaEngine_->notifyStarted(true);
        _announceStarted();
        PLOG_DEBUG << "Instance mainThread will wait for " << _workerCount() << " workers";
        if (auto waited = api::thread::waitForThreads(instance_, ThreadType::Worker); !waited) {
            printFailure(waited.error());
        }
        _requestStopOfFinishedInstance();
    } catch (const std::exception& error) {
        PLOG_FATAL << "Fatal exception: " << error.what();
        _setLastError(make_error_code(QXErrc::OperationFailed));
    }
    PLOG_VERBOSE << "[main] Thread exiting";
    if (api::thread::current::isWorkerThread()) {
        if (auto unregistered = api::thread::unregisterThread(); !unregistered) {
            printFailure(unregistered.error());
        }
    }
}

// Every worker has ended while nobody stopped the instance: the stop must come from another
// thread, since stopping waits for this one.
void LuaWorkersImpl::_requestStopOfFinishedInstance() {
    const auto instance = useInstance(instance_, instanceRaw_, _isOwnScriptThread());
    if (instance.instance != nullptr && instance.instance->isRunning()) {
        stopInstanceAsync(instance.instance->getInstanceId());
    }
}

void LuaWorkersImpl::stopInstanceAsync(const Uuid& id, std::weak_ptr<iface::Instance> instance) {
    runDetached([id, instance = std::move(instance)] {
        const auto stopped = InstanceControllerRegistry::stopInstance(id);
        if (stopped || stopped.error() != make_error_code(QXErrc::NotInRegistry)) {
            return;
        }
        if (const auto live = instance.lock()) {
            (void)live->stop();
        }
    });
}

void LuaWorkersImpl::startInstanceAsync(std::weak_ptr<iface::Instance> instance) {
    runDetached([instance = std::move(instance)] {
        if (const auto live = instance.lock()) {
            (void)live->start();
        }
    });
}

bool LuaWorkersImpl::stop() {
    if (_isOwnScriptThread()) {
        PLOG_ERROR << "Refused to stop the Lua workers from one of their own script threads";
        return false;
    }
    workersRunning_ = false;
    bool waited = false;
    if (mainThread_.joinable()) {
        mainThread_.join();
        waited = true;
    }
    _waitForLiveWorkers();
    return waited;
}

void LuaWorkersImpl::_waitForLiveWorkers() {
    std::unique_lock lock(liveWorkersMutex_);
    liveWorkersChanged_.wait(lock, [this] { return liveWorkers_ == 0; });
}

void LuaWorkersImpl::runStep() {
    runStepRequested_ = true;
}

bool LuaWorkersImpl::isRunningStep() {
    return runStepRequested_;
}

bool LuaWorkersImpl::isRunning() {
    return workersRunning_;
}

float LuaWorkersImpl::getOnRunLatency() const {
    return onRunLatency_;
}

bool LuaWorkersImpl::isScriptThreadOf(const iface::Instance* instance) {
    return instance != nullptr && scriptThreadOwner.instance == instance;
}

bool LuaWorkersImpl::_isOwnScriptThread() const {
    return scriptThreadOwner.workers == this;
}

std::error_code LuaWorkersImpl::_lastError() const {
    std::lock_guard lock(lastErrorMutex_);
    return lastError_;
}

void LuaWorkersImpl::_setLastError(std::error_code error) {
    std::lock_guard lock(lastErrorMutex_);
    lastError_ = error;
    startNews_.notify_all();
}

void LuaWorkersImpl::_announceStarted() {
    std::lock_guard lock(lastErrorMutex_);
    mainStarted_ = true;
    startNews_.notify_all();
}

// start() and createWorker() wait for a notification instead of sleeping out a poll period:
// sleeping alone made a start return up to a period after its script was done, and one period
// later again for each worker the script made. Each wait still ends after a poll period at the
// latest, so every condition is looked at at least that often. Here the main script thread
// announces its result; the instance's running flag announces nothing and is looked at in that
// rhythm.
void LuaWorkersImpl::_awaitStartNews() {
    std::unique_lock lock(lastErrorMutex_);
    startNews_.wait_for(lock, kStartPoll, [this] { return mainStarted_ || lastError_; });
}

expected<std::thread::id> LuaWorkersImpl::createWorker(const std::string& initFn,
                                                       const std::string& runFn) {
    auto gate = std::make_shared<StartGate>();
    std::thread thread([this, gate, initFn, runFn, ticket = LiveWorkerTicket(*this)]() mutable {
        const LiveWorkerTicket live = std::move(ticket);
        if (gate->awaitRegistered()) {
            static_cast<iface::LuaWorkers&>(*this).workerThread(initFn, runFn);
        }
    });
    const std::thread::id id = thread.get_id();
    _resetWorkerState(id);
    api::thread::setPerformanceMode(Affinity::Worker);
    api::thread::setPerformanceModeTh(Affinity::Worker, thread);
    auto registered =
        api::thread::registerThread(std::move(thread), ThreadType::Worker, 1, sourceLabel());
    gate->settle(registered.has_value());
    if (!registered) {
        return unexpected(registered.error());
    }
    if (const QXErrc reported = _awaitWorkerReport(id); reported != QXErrc::Success) {
        return _failedWorker(id, reported);
    }
    if (auto unregistered = api::thread::unregisterThread(); !unregistered) {
        printFailure(unregistered.error());
    }
    return id;
}

// Woken by every worker's report, and after a poll period at the latest (see _awaitStartNews).
// The count is read before the entry, so a report made after the read ends the wait at once.
QXErrc LuaWorkersImpl::_awaitWorkerReport(std::thread::id id) {
    while (true) {
        const std::uint64_t reportsSeen = _reportCount();
        const workerState state = _getWorkerState(id);
        if (state.error != QXErrc::Success || state.ready) {
            return state.error;
        }
        std::unique_lock lock(reportsMutex_);
        workerReported_.wait_for(lock, kReportPoll, [&] { return reports_ != reportsSeen; });
    }
}

std::uint64_t LuaWorkersImpl::_reportCount() {
    std::lock_guard lock(reportsMutex_);
    return reports_;
}

void LuaWorkersImpl::_announceReport() {
    std::lock_guard lock(reportsMutex_);
    ++reports_;
    workerReported_.notify_all();
}

expected<std::thread::id> LuaWorkersImpl::_failedWorker(std::thread::id id, QXErrc error) {
    const std::error_code code = make_error_code(error);
    PLOG_ERROR << "Worker failed to run with: " << code.message();
    if (const auto instance = useInstance(instance_, instanceRaw_, _isOwnScriptThread());
        instance.instance != nullptr) {
        instance.instance->setPause(true);
    }
    if (auto waited = api::thread::waitForThread(id); !waited) {
        return unexpected(waited.error());
    }
    if (auto unregistered = api::thread::unregisterThread(); !unregistered) {
        printFailure(unregistered.error());
    }
    return unexpected(code);
}

expected<void> LuaWorkersImpl::deleteWorker(std::thread::id id) {
    if (id == std::this_thread::get_id()) {
        PLOG_ERROR << "Refused to delete a worker from its own thread";
        return unexpected(QXErrc::OperationFailed);
    }
    if (auto cleared = _setWorkerRunState(id, false); !cleared) {
        return cleared;
    }
    return api::thread::waitForThread(id);
}

void LuaWorkersImpl::workerThread(const std::string& initFn, const std::string& runFn) {
    const auto use = useInstance(instance_, instanceRaw_, true);
    if (use.instance == nullptr) {
        _setWorkerState(QXErrc::OperationFailed, false);
        return;
    }
    iface::Instance& instance = *use.instance;
    const ScriptThreadMark mark(this, &instance);
    tracy::SetThreadName(("WorkerThread " + instance.getName()).c_str());
    setOsThreadName("[inst->worker]");
    PLOG_DEBUG << "[worker] Thread created";
    bool exitSteps = true;
    try {
        WorkerRun run(*this, instance, initFn, runFn);
        exitSteps = run.run();
    } catch (const std::exception& error) {
        instance.setState(InstanceState::Failed);
        PLOG_FATAL << "Fatal exception" << error.what();
        _setWorkerState(QXErrc::OperationFailed, false);
    }
    if (exitSteps) {
        (void)_setWorkerRunState(std::this_thread::get_id(), false);
        PLOG_VERBOSE << "Worker thread exiting";
    }
}

expected<void> LuaWorkersImpl::createEventWorker(const std::string& initFn,
                                                 const std::string& callbackFn,
                                                 const std::string& topic) {
    auto registration = api::thread::registerThreadScoped(ThreadType::Worker, 1, sourceLabel());
    if (!registration) {
        return unexpected(registration.error());
    }
    const auto use = useInstance(instance_, instanceRaw_, _isOwnScriptThread());
    if (use.instance == nullptr) {
        return unexpected(QXErrc::OperationFailed);
    }
    (void)api::thread::setActiveInstance(instance_);
    auto made = EngineFactory::create("DEFAULT", scriptPath_, false);
    if (!made) {
        return unexpected(QXErrc::NotInitialized);
    }
    const std::shared_ptr<iface::ScriptEngine> engine = std::move(*made);
    lua_State* mainThread = nullptr;
    {
        const auto handle = engine->acquireState();
        sol::state_view& lua = handle.state();
        mainThread = lua.lua_state();
        scriptStates_->addState(mainThread, false);
        (void)iface::LuaManager::initHandlers(lua);
        sol::protected_function init = lua[initFn];
        const sol::protected_function callback = lua[callbackFn];
        if (!engine->validate()) {
            return unexpected(QXErrc::OperationFailed);
        }
        if (!init.valid()) {
            logMissingInit(initFn);
            return unexpected(QXErrc::OperationFailed);
        }
        if (!runInitFunction(init, lua.lua_state(), use.instance)) {
            return unexpected(QXErrc::OperationFailed);
        }
        if (!callback.valid()) {
            logMissingRun(callbackFn);
            return unexpected(QXErrc::OperationFailed);
        }
    }
    (void)api::events::bindEvent(EventWorkerCallback(callbackFn, engine, mainThread, instance_),
                                 std::string(), use.instance->getInstanceId(), topic);
    return {};
}

bool LuaWorkersImpl::_shouldWorkerRun() {
    std::lock_guard lock(workerStatesMutex_);
    return workerStates_[std::this_thread::get_id()].keepRunning;
}

expected<void> LuaWorkersImpl::_setWorkerRunState(std::thread::id id, bool run) {
    std::lock_guard lock(workerStatesMutex_);
    const auto entry = workerStates_.find(id);
    if (entry == workerStates_.end()) {
        return unexpected(QXErrc::NotFound);
    }
    entry->second.keepRunning = run;
    runStatesVersion_.fetch_add(1, std::memory_order_release);
    return {};
}

LuaWorkersImpl::workerState LuaWorkersImpl::_getWorkerState(std::thread::id id) {
    std::lock_guard lock(workerStatesMutex_);
    return workerStates_[id];
}

void LuaWorkersImpl::_setWorkerState(QXErrc error, bool ready) {
    {
        std::lock_guard lock(workerStatesMutex_);
        auto& entry = workerStates_[std::this_thread::get_id()];
        entry.error = error;
        entry.ready = ready;
    }
    _announceReport();
}

// A thread id may be reused after its thread ended: the new worker starts from the defaults.
void LuaWorkersImpl::_resetWorkerState(std::thread::id id) {
    std::lock_guard lock(workerStatesMutex_);
    workerStates_[id] = workerState{};
    runStatesVersion_.fetch_add(1, std::memory_order_release);
}

std::size_t LuaWorkersImpl::_workerCount() {
    std::lock_guard lock(workerStatesMutex_);
    return workerStates_.size();
}

void LuaWorkersImpl::_recordStepInterval(float sampleMs) {
    std::lock_guard lock(runLatenciesMutex_);
    runLatencies_.push_back(sampleMs);
    runLatenciesSum_.add(sampleMs);
    if (runLatencies_.size() > kMaxIntervalSamples) {
        runLatenciesSum_.remove(runLatencies_.front());
        runLatencies_.pop_front();
    }
    // The value publishes nothing else: a release store spares each step a full fence.
    if (runLatencies_.size() < kMinIntervalSamples) {
        onRunLatency_.store(0.0F, std::memory_order_release);
        return;
    }
    onRunLatency_.store(_stepIntervalSum() / static_cast<float>(runLatencies_.size()),
                        std::memory_order_release);
}

// The samples added as floats from the oldest to the newest; the kept sum gives the same
// value whenever it has one.
float LuaWorkersImpl::_stepIntervalSum() const {
    if (const auto exact = runLatenciesSum_.sum()) {
        return *exact;
    }
    float sum = 0.0F;
    for (const float sample : runLatencies_) {
        sum += sample;
    }
    return sum;
}

}  // namespace tavrin::qx
