#pragma once

#include <plog/Appenders/IAppender.h>
#include <plog/Severity.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sol/forward.hpp>

#include "instance_script_states.h"
#include "qx/buffer.h"
#include "qx/errors.h"
#include "qx/iface/instance.h"
#include "qx/iface/lua_workers.h"
#include "qx/iface/module.h"
#include "qx/kvalue.h"
#include "qx/kvdict.h"
#include "qx/object_registry.h"
#include "qx/performance.h"
#include "qx/sink.h"
#include "qx/ui_state.h"
#include "qx/uuid.h"

#define QX_PLUGIN_API __attribute__((visibility("default")))

// The plug-in's only exported symbols: the host attaches its log appender, then asks
// the plug-in to register its implementations.
extern "C" {
QX_PLUGIN_API void logInit(plog::Severity severity, plog::IAppender* appender);
QX_PLUGIN_API void registerHandler();
}

namespace tavrin::qx {

// One analytics pipeline of a solution. It must be owned by a std::shared_ptr before
// initialize() is called. start(), stop() and the destructor wait for the instance's own
// script threads, so none of them may be called from one of those threads: start() and
// stop() refuse there (the script side hands its stop to a detached thread instead).
class InstanceImpl : public iface::Instance {
public:
    using LogEntry = std::pair<std::string, std::string>;

    static std::unique_ptr<iface::Instance> create(const Uuid& id, const std::string& name,
                                                   const std::shared_ptr<iface::KVDict>& config);
    // Registers the `instance` usertype on a Lua state; defined with the script bindings.
    static bool luaInit(sol::state_view& state);

    InstanceImpl(const Uuid& id, const std::string& name,
                 const std::shared_ptr<iface::KVDict>& config);
    ~InstanceImpl() override;
    InstanceImpl(const InstanceImpl&) = delete;
    InstanceImpl& operator=(const InstanceImpl&) = delete;

    const Uuid& getInstanceId() const override;
    double getDeltaTime() const override;
    void setDeltaTime(double deltaTime) override;
    void setTimestamp(double timestamp) override;
    double getTimestamp() const override;
    float getFPS() const override;
    void setFPSLabel(float fps) override;
    std::int64_t getStartTime() const override;
    expected<void> initialize() override;
    std::string getName() const override;
    void setName(const std::string& name) override;
    void clearLog() override;
    expected<void> loadConfig(const std::string& path) override;
    std::string getSolutionPath() const override;
    void setSolutionPath(const std::string& path) override;
    std::shared_ptr<UIState> getUIState() const override;
    void setUIState(std::shared_ptr<UIState> state) override;
    void getKalman() const override;
    void getVersionControl() const override;
    void stepThread() const override;
    void waitForEpoch(int epoch) const override;
    bool isRunning() const override;
    bool isPaused() const override;
    bool isConfigured() const override;
    expected<void> start() override;
    bool stop() override;
    expected<void> reset() override;
    bool setPause(bool paused) override;
    InstanceState getState() const override;
    void setState(InstanceState state) override;
    SourceType getSourceType() const override;
    pKValue getLastOutput() override;
    expected<std::shared_ptr<iface::Buffer>> getContextBuffer(const std::string& name) override;
    void setContextBuffer(const std::string& name,
                          const std::shared_ptr<iface::Buffer>& buffer) override;
    void setPerformanceCounterState(bool enabled) override;
    std::vector<LogEntry> getLogsList() const override;
    std::shared_ptr<iface::Solution> getSolution() const override;
    expected<void> setSolution(std::weak_ptr<iface::Solution> solution) override;
    expected<void> loadLuaScript(const std::string& path) override;
    iface::LuaWorkers* lua() override;
    std::unique_ptr<iface::KVDictRoot> config() override;
    std::unique_ptr<iface::KVDictRoot> config(const std::string& key) override;
    std::unique_ptr<iface::KVDictRoot> state() override;
    std::unique_ptr<iface::KVDictRoot> state(const std::string& key) override;
    ObjectRegistry<iface::Module, std::string>* modules() override;
    Sink* inputSink() override;
    Sink* outputSink() override;
    internal::PerformanceBase* performance() override;

    // Lays the base configuration at `path` over the whole configuration tree; when it cannot
    // be read the log list records it and the tree stays. Never fails. The caller holds the
    // configuration tree's write lock.
    expected<void> loadBaseConfig(const std::string& path);
    // One housekeeping pass: the output queue keeps only its newest entry.
    void garbageCollect();
    // Grows with every change of the name or of the solution link. What a reader built from
    // them after reading a value stays valid while the value stays the same, so the step loop
    // need not copy the names at every step.
    std::uint64_t namesVersion() const noexcept {
        return namesVersion_.load(std::memory_order_acquire);
    }

    // The instance's Lua states and the stop requests that end their script code.
    const std::shared_ptr<InstanceScriptStates>& scriptStates() const { return scriptStates_; }
    // A stop request for `instance` (none for another kind of instance), to be held by code
    // that stops or unloads it, from before it takes a lock a load or a start of it may hold.
    static InstanceScriptStates::StopRequest requestStop(const iface::Instance* instance);

private:
    void garbageCollectorLoop();
    void stopModules();
    bool isOwnScriptThread() const;
    void appendLog(LogEntry entry);

    std::atomic<float> fps_{0.0F};
    std::atomic<InstanceState> state_{InstanceState::Stopped};
    const Uuid instanceId_;
    std::atomic<std::int64_t> startTime_{-1};
    // Guards the fields a host thread and a script thread may touch at once: the name, the
    // solution link and path, the UI state, the context buffers and the log list.
    mutable std::mutex fieldsMutex_;
    std::map<std::string, std::shared_ptr<iface::Buffer>> contextBuffers_;
    std::atomic<bool> gcRunning_{true};
    std::unique_ptr<std::thread> gcThread_;
    std::mutex outputQueueMutex_;
    std::deque<pKValue> outputQueue_;
    std::shared_ptr<UIState> uiState_;
    std::shared_mutex stateMutex_;
    std::shared_mutex lastOutputMutex_;
    pKValue lastOutput_;
    std::unique_ptr<iface::LuaWorkers> luaWorkers_;
    std::unique_ptr<Sink> inputSink_;
    std::unique_ptr<Sink> outputSink_;
    std::shared_ptr<iface::KVDict> config_;
    std::shared_ptr<iface::KVDict> stateDict_;
    std::shared_ptr<ObjectRegistry<iface::Module, std::string>> modules_;
    std::string name_;
    std::weak_ptr<iface::Solution> solution_;
    std::atomic<std::uint64_t> namesVersion_{0};
    std::string solutionPath_;
    std::atomic<bool> configured_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> paused_{false};
    std::atomic<double> deltaTime_{0.0};
    std::atomic<double> timestamp_{0.0};
    const SourceType sourceType_{SourceType::Unknown};
    std::vector<LogEntry> logs_;
    internal::PerformanceBase performance_;
    const std::shared_ptr<InstanceScriptStates> scriptStates_ =
        std::make_shared<InstanceScriptStates>();
};

}  // namespace tavrin::qx
