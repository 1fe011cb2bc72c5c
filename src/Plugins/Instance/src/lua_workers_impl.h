#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>

#include "instance_script_states.h"
#include "qx/errors.h"
#include "qx/iface/lua_workers.h"
#include "qx/uuid.h"
#include "step_interval_sum.h"

namespace tavrin::qx {

namespace iface {
class Instance;
class ScriptEngine;
}  // namespace iface

// The script side of one instance: the main script state and its thread, the worker threads
// that step the instance script, and the event workers bound to the event bus.
//
// Threads never wait for themselves: stop() and deleteWorker() refuse to run on a thread they
// would have to wait for (the main script thread or a worker of this object), and stop() waits
// for every worker that was ever started, not only those the main script thread waits for.
class LuaWorkersImpl : public iface::LuaWorkers {
public:
    struct workerState {
        QXErrc error = QXErrc::Success;
        bool ready = false;
        bool keepRunning = true;
    };

    static std::unique_ptr<iface::LuaWorkers> create(
        const std::weak_ptr<iface::Instance>& instance);

    LuaWorkersImpl();
    explicit LuaWorkersImpl(std::weak_ptr<iface::Instance> instance);
    ~LuaWorkersImpl() override;

    LuaWorkersImpl(const LuaWorkersImpl&) = delete;
    LuaWorkersImpl& operator=(const LuaWorkersImpl&) = delete;

    expected<void> loadLuaScript(const std::string& path) override;
    expected<void> start() override;
    bool stop() override;
    void runStep() override;
    bool isRunningStep() override;
    bool isRunning() override;
    void mainThread() override;
    void workerThread(const std::string& initFn, const std::string& runFn) override;
    expected<void> createEventWorker(const std::string& initFn, const std::string& callbackFn,
                                     const std::string& topic) override;
    expected<std::thread::id> createWorker(const std::string& initFn,
                                           const std::string& runFn) override;
    expected<void> deleteWorker(std::thread::id id) override;
    float getOnRunLatency() const override;

    // Absolute paths stay as given; relative ones are joined to the runtime's home folder and
    // normalised lexically.
    static std::string _getFullPath(const std::string& path);

    // True on the main script thread and on the worker threads of `instance` (of any Lua
    // workers object it had). Stopping or destroying the instance there would wait for itself.
    static bool isScriptThreadOf(const iface::Instance* instance);

    // Asks the controller registry to stop instance `id` from a detached thread of its own,
    // counted in the host's detached-thread count. For script threads that must not wait for
    // the stop. When no controller holds the instance and `instance` still lives, that thread
    // stops it itself.
    static void stopInstanceAsync(const Uuid& id, std::weak_ptr<iface::Instance> instance = {});
    // Starts `instance` from a detached thread, counted like the stop, for script code that
    // holds a state the start waits for.
    static void startInstanceAsync(std::weak_ptr<iface::Instance> instance);

private:
    class LiveWorkerTicket;
    class WorkerRun;

    expected<void> _createAndValidateLuaEngine(const std::string& fullPath);
    expected<void> _executeAndValidateOnCreate() const;

    bool _shouldWorkerRun();
    expected<void> _setWorkerRunState(std::thread::id id, bool run);
    workerState _getWorkerState(std::thread::id id);
    void _setWorkerState(QXErrc error, bool ready);
    void _resetWorkerState(std::thread::id id);

    bool _isOwnScriptThread() const;
    std::error_code _lastError() const;
    void _setLastError(std::error_code error);
    void _announceStarted();
    void _awaitStartNews();
    void _requestStopOfFinishedInstance();
    std::size_t _workerCount();
    void _recordStepInterval(float sampleMs);
    float _stepIntervalSum() const;
    QXErrc _awaitWorkerReport(std::thread::id id);
    std::uint64_t _reportCount();
    void _announceReport();
    expected<std::thread::id> _failedWorker(std::thread::id id, QXErrc error);
    void _waitForLiveWorkers();

    std::map<std::thread::id, workerState> workerStates_;
    std::shared_mutex workerStatesMutex_;
    std::mutex runLatenciesMutex_;
    std::string instanceName_;
    std::deque<float> runLatencies_;
    std::atomic<float> onRunLatency_{0.0F};
    std::atomic<bool> runStepRequested_{false};
    std::error_code lastError_;
    std::atomic<bool> mainStarted_{false};
    std::string scriptPath_;
    std::shared_ptr<iface::ScriptEngine> luaEngine_;
    std::weak_ptr<iface::Instance> instance_;
    std::thread mainThread_;
    std::atomic<bool> workersRunning_{false};

    // The instance's address, taken while the constructor held it. Script threads of this
    // object use it instead of a strong reference (which could make them the instance's last
    // owner, whose destruction waits for those very threads), and it names the instance that
    // marks them.
    iface::Instance* instanceRaw_ = nullptr;
    // Guards lastError_ and the writes of mainStarted_, which the main script thread announces
    // through startNews_ to the waiting start().
    mutable std::mutex lastErrorMutex_;
    std::condition_variable startNews_;
    // The error of the last loadLuaScript (none after a success or before any load): a start
    // must not run a script whose load failed.
    std::error_code lastLoadError_;
    // The instance's, when it is an InstanceImpl; otherwise one of our own.
    std::shared_ptr<InstanceScriptStates> scriptStates_ = std::make_shared<InstanceScriptStates>();
    // Held by a load: a start waits for the load in progress and then sees its outcome.
    std::mutex loadMutex_;
    // Worker threads started and not yet finished, whoever made them; stop() waits for zero.
    std::mutex liveWorkersMutex_;
    std::condition_variable liveWorkersChanged_;
    int liveWorkers_ = 0;
    // The sum of runLatencies_, kept with it under runLatenciesMutex_.
    StepIntervalSum runLatenciesSum_;
    // Counts the workers' reports, so that a waiting createWorker sleeps until the next one.
    std::mutex reportsMutex_;
    std::condition_variable workerReported_;
    std::uint64_t reports_ = 0;
    // Grows with every write of a keepRunning, so a stepping worker reads its own entry again
    // only after a change instead of taking workerStatesMutex_ on every pass.
    std::atomic<std::uint64_t> runStatesVersion_{0};
};

}  // namespace tavrin::qx
