/*
 * Runs one pipeline instance through its life: construction, worker setup, configuration and
 * script loading, start, stop and teardown. The plug-in entry points at the end register the
 * factories through which a host creates it. The Lua workers do the running, while the instance
 * keeps the trees, sinks, modules and state they share with host threads. Starting, stopping and
 * script loading are serialised by the state lock, small fields have a lock of their own, and
 * plain numbers and flags are atomics. A background thread trims the output queue from
 * construction until destruction.
 */
#include "instance_impl.h"

#include <plog/Init.h>
#include <plog/Log.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "instance_controller_impl.h"
#include "lua_workers_impl.h"
#include "qx/config.h"
#include "qx/events.h"
#include "qx/factory.h"
#include "qx/iface/lua_manager.h"
#include "qx/system.h"
#include "qx/util.h"
#include "solution_impl.h"

namespace tavrin::qx {
namespace {

// Serves both for registering the implementations below and for looking up the tree implementation
// in makeTree(), so changing it also changes which tree the instance asks for.
const std::string kImplementationName = "DEFAULT";

using InstanceFactory = api::factory::Factory<iface::Instance, const Uuid&, const std::string&,
                                              const std::shared_ptr<iface::KVDict>&>;
using LuaWorkersFactory =
    api::factory::Factory<iface::LuaWorkers, const std::weak_ptr<iface::Instance>&>;

std::shared_ptr<iface::KVDict> makeTree() {
    return api::factory::Factory<iface::KVDict>::create(kImplementationName).value();
}

// Whole seconds since the epoch, rounded down by the integer division: 1,999,999,999 ns gives 1.
std::int64_t wallClockSeconds() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 1'000'000'000;
}

// Joins by path rules, so "/srv/a" gives "/srv/a/base_config.json", and an empty solution path
// gives a name relative to the working directory.
std::string baseConfigPath(const std::string& solutionPath) {
    return (std::filesystem::path(solutionPath) / "base_config.json").string();
}

}  // namespace

std::unique_ptr<iface::Instance> InstanceImpl::create(
    const Uuid& id, const std::string& name, const std::shared_ptr<iface::KVDict>& config) {
    return std::make_unique<InstanceImpl>(id, name, config);
}

// A given configuration tree is shared with the caller, so writes through either side are seen by
// both; a null one is replaced by a fresh tree. The state tree is always the instance's own.
InstanceImpl::InstanceImpl(const Uuid& id, const std::string& name,
                           const std::shared_ptr<iface::KVDict>& config)
    : instanceId_(id),
      lastOutput_(std::make_shared<KValue>()),
      inputSink_(std::make_unique<Sink>(true)),
      outputSink_(std::make_unique<Sink>(false)),
      config_(config ? config : makeTree()),
      stateDict_(makeTree()),
      modules_(std::make_shared<ObjectRegistry<iface::Module, std::string>>()),
      name_(name) {
    // Started in the body, not in the initializer list: by now every member is constructed,
    // including the queue, its mutex and the run flag that the loop uses at once.
    gcThread_ = std::make_unique<std::thread>(&InstanceImpl::garbageCollectorLoop, this);
    state_ = InstanceState::Stopped;
}

InstanceImpl::~InstanceImpl() {
    PLOG_DEBUG << "[*] Destroying instance " << instanceId_.toString();
    if (isRunning()) {
        stop();
    }
    api::events::unbindEvents(std::nullopt, instanceId_, std::nullopt);
    // The flag must be cleared before the join, or the loop would not end. The thread may be in
    // its sleep, so the join can take about 100 ms.
    gcRunning_ = false;
    gcThread_->join();
    // Needed even though stop() does the same, since stop() is skipped for an instance that is not
    // running. After a stop() just above, each module still registered is stopped a second time,
    // so a module's stop() has to bear repetition.
    stopModules();
    // The Lua workers go before any other member: their stop waits for every worker thread,
    // and a worker's last pass still reads the instance.
    luaWorkers_.reset();
}

// shared_from_this() throws std::bad_weak_ptr when no shared_ptr owns the object yet, which is why
// this is not done in the constructor. The workers get only a weak link: a strong one would form a
// cycle and keep the instance alive for good.
expected<void> InstanceImpl::initialize() {
    const std::shared_ptr<iface::Instance> self = shared_from_this();
    luaWorkers_ = std::make_unique<LuaWorkersImpl>(std::weak_ptr<iface::Instance>(self));
    return {};
}

// The name is read before the state lock is taken: no other lock of ours is taken under it.
expected<void> InstanceImpl::start() {
    const std::string name = getName();
    // Checked before the state lock: a script thread blocking on that lock could be the one its
    // holder is waiting for.
    if (isOwnScriptThread()) {
        PLOG_ERROR << "InstanceImpl " << name
                   << " cannot be started from one of its own script threads";
        return unexpected(QXErrc::OperationFailed);
    }
    std::unique_lock lock(stateMutex_);
    if (!api::isRunning()) {
        return unexpected(QXErrc::RuntimeNotRunning);
    }
    PLOG_DEBUG << "Starting instance " << name << " with ID " << instanceId_.toString();
    if (running_) {
        PLOG_ERROR << "InstanceImpl " << name << " is already running";
        return unexpected(QXErrc::AlreadyRunning);
    }
    startTime_ = wallClockSeconds();
    // Set before the workers start, because they store states of their own from then on and a
    // later store here could overwrite a newer one.
    state_ = InstanceState::Starting;
    running_ = true;
    performance_.resetPerformance();
    if (luaWorkers_) {
        auto started = luaWorkers_->start();
        if (!started) {
            return started;
        }
    } else {
        // With no workers nobody else would move the state on from Starting, so it becomes Running
        // right here.
        state_ = InstanceState::Running;
    }
    PLOG_INFO << "Started instance " << name << " with ID " << instanceId_.toString();
    return {};
}

// Returns true only for the call that takes the instance out of a state other than Stopped. A call
// on a stopped instance returns false, yet has still cleared both flags and stopped the modules.
bool InstanceImpl::stop() {
    const std::string name = getName();
    if (isOwnScriptThread()) {
        PLOG_ERROR << "InstanceImpl " << name
                   << " cannot be stopped from one of its own script threads";
        return false;
    }
    // Asked for before the state lock, which a start waiting on a script callback holds.
    const auto stopRequest = InstanceScriptStates::requestStop(scriptStates_);
    // Declared after the stop request, so it is released first on return: the request stays in
    // force for as long as the lock is held.
    std::unique_lock lock(stateMutex_);
    running_ = false;
    paused_ = false;
    stopModules();
    if (state_ == InstanceState::Stopped) {
        PLOG_DEBUG << "InstanceImpl " << instanceId_.toString() << " is already stopped";
        return false;
    }
    state_ = InstanceState::Stopped;
    PLOG_INFO << "Stopped instance " << name << " with ID " << instanceId_.toString();
    if (luaWorkers_) {
        luaWorkers_->stop();
        // A worker's last pass may have stored its own state after ours.
        state_ = InstanceState::Stopped;
    }
    return true;
}

// The exchange reads and writes in one step, so of two threads pausing at once just one gets true.
// From unpaused, setPause(true) returns true and a repeated setPause(true) returns false.
bool InstanceImpl::setPause(bool paused) {
    if (paused_.exchange(paused) == paused) {
        return false;
    }
    PLOG_DEBUG << (paused ? "Paused instance " : "Resuming instance ") << getName();
    return true;
}

// Leaves the running flag, the state, both trees and the log list as they are. When the modules
// cannot be cleared, the error is returned before the event bindings are touched.
expected<void> InstanceImpl::reset() {
    inputSink_->clear();
    outputSink_->clear();
    auto cleared = modules_->clearObjects();
    if (!cleared) {
        return cleared;
    }
    api::events::unbindEvents(std::nullopt, instanceId_, std::nullopt);
    return {};
}

// Under the state lock: a start handed off by the script being loaded waits for the load, and
// never finds the workers dropped under it.
expected<void> InstanceImpl::loadLuaScript(const std::string& path) {
    std::unique_lock lock(stateMutex_);
    if (!luaWorkers_) {
        PLOG_ERROR << "LuaWorkers not initialized";
        return unexpected(QXErrc::NotAvailable);
    }
    auto loaded = luaWorkers_->loadLuaScript(path);
    if (!loaded) {
        // A failed load costs the instance its workers: lua() then gives null, and another load
        // reports NotAvailable until initialize() makes new ones.
        luaWorkers_.reset();
        return loaded;
    }
    return {};
}

// Builds the tree in layers: the base file, then this file merged in, then the user parameters.
// The file is read before the write lock is taken, so a missing or unreadable one leaves the tree
// as it was.
expected<void> InstanceImpl::loadConfig(const std::string& path) {
    if (!file_exists(path)) {
        PLOG_ERROR << "Could not open config " << path;
        return unexpected(QXErrc::FileNotFound);
    }
    auto loaded = api::util::loadJsonFromDisk(path);
    if (!loaded) {
        return unexpected(QXErrc::LoadFailed);
    }
    std::string solutionPath;
    {
        std::lock_guard lock(fieldsMutex_);
        // Only an unset solution path is derived: loading "/srv/a/cam.json" sets "/srv/a", while a
        // path set earlier wins.
        if (solutionPath_.empty()) {
            solutionPath_ = std::filesystem::path(path).parent_path().string();
        }
        // Copied so that the fields lock can end here. loadBaseConfig() may log, which takes the
        // same non-recursive mutex and would deadlock if it were still held.
        solutionPath = solutionPath_;
    }
    const auto userParameters = api::config::getUserParameters();

    // Held to the end, so readers that take the read lock see none of the layers half applied.
    const auto writeLock = config()->getWriteLock();
    auto base = loadBaseConfig(baseConfigPath(solutionPath));
    if (!base) {
        return base;
    }
    config()->set("/", config()->getValue()->merge(*loaded));
    const pKValue tree = config()->getValue();
    // Applied last, so that neither file can override them. A key such as "a/b" is split into "a"
    // and "b" and walked from the root; a parameter whose lookup gives no node is skipped.
    for (const auto& [key, value] : userParameters) {
        if (const pKValue node = (*tree)[split_str(key, '/')]) {
            node->setValue(value);
        }
    }
    // Reached only after all layers are in place. Neither stop() nor reset() clears it.
    configured_ = true;
    return {};
}

expected<void> InstanceImpl::loadBaseConfig(const std::string& path) {
    auto loaded = api::util::loadJsonFromDisk(path);
    if (loaded) {
        config()->set("/", *loaded);
    } else {
        appendLog({"WARNING", "base_config.json file does not exist: " + path});
    }
    return {};
}

// The flag is looked at once per round, so after it is cleared the thread may still finish its
// sleep and make one more pass.
void InstanceImpl::garbageCollectorLoop() {
    while (gcRunning_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        garbageCollect();
    }
}

void InstanceImpl::garbageCollect() {
    std::lock_guard lock(outputQueueMutex_);
    // With five entries the four oldest go and the last one pushed stays; an empty queue or a
    // single entry is left alone.
    while (outputQueue_.size() >= 2) {
        outputQueue_.pop_front();
    }
}

void InstanceImpl::stopModules() {
    for (const auto& key : modules_->getObjectKeys()) {
        auto module = modules_->getObject(key);
        // The lookup can fail, or succeed with a null pointer; both are skipped so that the
        // remaining modules are still stopped.
        if (module && *module) {
            (*module)->stop();
        }
    }
}

InstanceScriptStates::StopRequest InstanceImpl::requestStop(const iface::Instance* instance) {
    // The cast also gives null for a null pointer, so that case ends in the empty request as well.
    if (const auto* impl = dynamic_cast<const InstanceImpl*>(instance)) {
        return InstanceScriptStates::requestStop(impl->scriptStates_);
    }
    return {};
}

bool InstanceImpl::isOwnScriptThread() const {
    return LuaWorkersImpl::isScriptThreadOf(this);
}

const Uuid& InstanceImpl::getInstanceId() const {
    return instanceId_;
}

// Each of these numbers is an atomic of its own and is read without a lock. Two reads, such as
// delta time and timestamp, may therefore come from different steps.
double InstanceImpl::getDeltaTime() const {
    return deltaTime_;
}

void InstanceImpl::setDeltaTime(double deltaTime) {
    deltaTime_ = deltaTime;
}

void InstanceImpl::setTimestamp(double timestamp) {
    timestamp_ = timestamp;
}

double InstanceImpl::getTimestamp() const {
    return timestamp_;
}

float InstanceImpl::getFPS() const {
    return fps_;
}

void InstanceImpl::setFPSLabel(float fps) {
    fps_ = fps;
}

// Wall-clock seconds of the latest start, -1 before the first one. Stopping does not reset it.
std::int64_t InstanceImpl::getStartTime() const {
    return startTime_;
}

std::string InstanceImpl::getName() const {
    std::lock_guard lock(fieldsMutex_);
    return name_;
}

void InstanceImpl::setName(const std::string& name) {
    std::lock_guard lock(fieldsMutex_);
    name_ = name;
    // Raised after the name is written. A reader that takes the version first, say 3, and then
    // copies the old name will later see 4 and knows to copy again.
    namesVersion_.fetch_add(1, std::memory_order_release);
}

void InstanceImpl::clearLog() {
    // Declared before the lock, so the old entries are freed after it is released and writers do
    // not wait for that.
    std::vector<LogEntry> cleared;
    std::lock_guard lock(fieldsMutex_);
    cleared.swap(logs_);
}

void InstanceImpl::appendLog(LogEntry entry) {
    std::lock_guard lock(fieldsMutex_);
    logs_.push_back(std::move(entry));
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<InstanceImpl::LogEntry> InstanceImpl::getLogsList() const {
    std::lock_guard lock(fieldsMutex_);
    return logs_;
}

std::string InstanceImpl::getSolutionPath() const {
    std::lock_guard lock(fieldsMutex_);
    return solutionPath_;
}

void InstanceImpl::setSolutionPath(const std::string& path) {
    std::lock_guard lock(fieldsMutex_);
    solutionPath_ = path;
}

std::shared_ptr<UIState> InstanceImpl::getUIState() const {
    std::lock_guard lock(fieldsMutex_);
    return uiState_;
}

void InstanceImpl::setUIState(std::shared_ptr<UIState> state) {
    // The replaced state is released after the lock: its destructor is the host's code.
    std::lock_guard lock(fieldsMutex_);
    uiState_.swap(state);
}

bool InstanceImpl::isRunning() const {
    return running_;
}

bool InstanceImpl::isPaused() const {
    return paused_;
}

bool InstanceImpl::isConfigured() const {
    return configured_;
}

InstanceState InstanceImpl::getState() const {
    return state_;
}

// Workers set the state on every pass, nearly always to the value it has: a store only when it
// changes keeps the pass from taking the value's cache line away from its readers. Skipping an
// equal value reads as if the store had come at the moment of the load.
void InstanceImpl::setState(InstanceState state) {
    if (state_.load(std::memory_order_relaxed) != state) {
        state_ = state;
    }
}

SourceType InstanceImpl::getSourceType() const {
    return sourceType_;
}

pKValue InstanceImpl::getLastOutput() {
    std::shared_lock lock(lastOutputMutex_);
    return lastOutput_;
}

expected<std::shared_ptr<iface::Buffer>> InstanceImpl::getContextBuffer(const std::string& name) {
    std::lock_guard lock(fieldsMutex_);
    // A find rather than operator[], which would insert a null entry for every unknown name asked
    // for.
    const auto found = contextBuffers_.find(name);
    if (found == contextBuffers_.end()) {
        return unexpected(QXErrc::NotFound);
    }
    return found->second;
}

void InstanceImpl::setContextBuffer(const std::string& name,
                                    const std::shared_ptr<iface::Buffer>& buffer) {
    // The replaced buffer is released after the lock: its destructor is the host's code.
    std::shared_ptr<iface::Buffer> replaced = buffer;
    std::lock_guard lock(fieldsMutex_);
    // A new name gets an empty slot first, which the swap then fills. Passing a null buffer keeps
    // the entry, so a later getContextBuffer() succeeds with a null pointer instead of reporting
    // NotFound.
    contextBuffers_[name].swap(replaced);
}

void InstanceImpl::setPerformanceCounterState(bool enabled) {
    performance_.performanceCounterState = enabled;
}

std::shared_ptr<iface::Solution> InstanceImpl::getSolution() const {
    std::lock_guard lock(fieldsMutex_);
    // Null both when no solution was set and when it has since been destroyed; the instance does
    // not keep its solution alive.
    return solution_.lock();
}

expected<void> InstanceImpl::setSolution(std::weak_ptr<iface::Solution> solution) {
    std::lock_guard lock(fieldsMutex_);
    solution_.swap(solution);
    namesVersion_.fetch_add(1, std::memory_order_release);
    return {};
}

// Null before initialize() and after a failed script load. The pointer is borrowed and taken
// without a lock, so it must not be kept across a call to loadLuaScript().
iface::LuaWorkers* InstanceImpl::lua() {
    return luaWorkers_.get();
}

std::unique_ptr<iface::KVDictRoot> InstanceImpl::config() {
    return config_->getRoot();
}

std::unique_ptr<iface::KVDictRoot> InstanceImpl::config(const std::string& key) {
    return config_->getRootAt(key);
}

std::unique_ptr<iface::KVDictRoot> InstanceImpl::state() {
    return stateDict_->getRoot();
}

std::unique_ptr<iface::KVDictRoot> InstanceImpl::state(const std::string& key) {
    return stateDict_->getRootAt(key);
}

// The registry, the sinks and the performance object handed out from here on stay owned by the
// instance: callers must not delete them or use them after it is gone.
ObjectRegistry<iface::Module, std::string>* InstanceImpl::modules() {
    return modules_.get();
}

Sink* InstanceImpl::inputSink() {
    return inputSink_.get();
}

Sink* InstanceImpl::outputSink() {
    return outputSink_.get();
}

internal::PerformanceBase* InstanceImpl::performance() {
    return &performance_;
}

void InstanceImpl::getKalman() const {
    throw std::runtime_error("getKalman not implemented");
}

void InstanceImpl::getVersionControl() const {
    throw std::runtime_error("getVersionControl not implemented");
}

void InstanceImpl::stepThread() const {
    throw std::runtime_error("stepThread not implemented");
}

void InstanceImpl::waitForEpoch(int /*epoch*/) const {
    throw std::runtime_error("waitForEpoch not implemented");
}

}  // namespace tavrin::qx

extern "C" {

// plog keeps the bare appender pointer, so the host's appender must outlive all logging done here.
QX_PLUGIN_API void logInit(plog::Severity severity, plog::IAppender* appender) {
    plog::init(severity, appender);
}

// The tree implementation that every instance needs is not among these registrations, so it must
// be registered elsewhere under the same name before the first instance is created.
QX_PLUGIN_API void registerHandler() {
    using namespace tavrin::qx;
    InstanceFactory::registerImplementation(kImplementationName, InstanceImpl::create);
    api::factory::Factory<iface::InstanceController>::registerImplementation(
        kImplementationName, InstanceControllerImpl::create);
    LuaWorkersFactory::registerImplementation(kImplementationName, LuaWorkersImpl::create);
    api::factory::Factory<iface::Solution, const std::string&>::registerImplementation(
        kImplementationName, SolutionImpl::create);
    // These handlers add the `solution` and `instance` types to a Lua state; scripts cannot use
    // either type in a state where its handler has not run.
    iface::LuaManager::registerInitHandler(
        "solution", std::function<bool(sol::state_view&)>(SolutionImpl::luaInit));
    iface::LuaManager::registerInitHandler(
        "instance", std::function<bool(sol::state_view&)>(InstanceImpl::luaInit));
}
}
