#include "solution_impl.h"

#include <plog/Log.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <sol/sol.hpp>

#include "instance_impl_lua.h"
#include "qx/factory.h"
#include "qx/iface/lua_manager.h"
#include "qx/iface/lua_workers.h"
#include "qx/thread.h"
#include "qx/util.h"
#include "solution_impl_lua.h"
#include "source_label.h"

namespace tavrin::qx {
namespace {

const std::string kImplementationName = "DEFAULT";
const std::string kScriptFile = "lua/solution.lua";
const std::string kBaseConfigFile = "base_config.json";
const std::string kInstanceScript = "/lua/index.lua";

using TreeFactory = api::factory::Factory<iface::KVDict>;
using EngineFactory = api::factory::Factory<iface::ScriptEngine, const std::string&, bool>;
namespace fs = std::filesystem;

void doNothing() {}

// Symbolic links and relative parts of a folder resolve to the real directory; anything that is
// not a directory stays as written.
fs::path resolvedFolder(const std::string& path) {
    fs::path folder(path);
    std::error_code error;
    if (fs::is_directory(fs::status(folder, error))) {
        auto canonical = fs::canonical(folder, error);
        if (!error) {
            folder = std::move(canonical);
        }
    }
    return folder;
}

std::string textOr(const pKValue& config, const std::string& key, const std::string& fallback) {
    const pKValue child = config ? config->getChildIfSet(key) : nullptr;
    return child ? child->getValueOr<std::string>(fallback) : fallback;
}

// The thread's storage kind before script mode; Unset when it cannot be read.
StorageType previousStorage() {
    const auto storage = api::thread::getThreadStorage();
    return storage ? *storage : StorageType::Unset;
}

expected<StorageType> enterScriptMode() {
    const StorageType previous = previousStorage();
    if (auto set = api::thread::setThreadStorage(StorageType::Solution); !set) {
        return unexpected(set.error());
    }
    return previous;
}

expected<void> leaveScriptMode(StorageType previous) {
    if (previous == StorageType::Unset) {
        return {};
    }
    return api::thread::setThreadStorage(previous);
}

enum class CallOutcome { Missing, Succeeded, Failed };

struct ScriptCall {
    CallOutcome outcome = CallOutcome::Missing;
    std::string message;
};

// Calls a global of the solution script in protected mode. The caller holds the engine's state
// lock; luaMutex is held around the call alone. An absent or nil global is not called.
template <class... Args>
ScriptCall callGlobal(sol::state_view& lua, std::shared_mutex& luaMutex, const std::string& name,
                      Args&&... args) {
    const sol::protected_function function = lua[name];
    if (!function.valid()) {
        return {};
    }
    std::unique_lock luaLock(luaMutex);
    const sol::protected_function_result result = function(std::forward<Args>(args)...);
    luaLock.unlock();
    if (result.valid()) {
        return {CallOutcome::Succeeded, {}};
    }
    const sol::error error = result;
    return {CallOutcome::Failed, error.what()};
}

// The first result as text: a string unchanged, a number in Lua's text form, anything else empty.
std::string firstResultText(const sol::protected_function_result& result) {
    const sol::type type = result.get_type(0);
    if (type == sol::type::string || type == sol::type::number) {
        return result.get<std::string>(0);
    }
    return {};
}

// Registers a thread that the host's registry does not know for the length of an unlink, so
// that the solution script's callbacks run on a registered thread. Undone on every way out;
// end() reports the unregistration's result where the caller passes it on.
class UnlinkRegistration {
public:
    static expected<UnlinkRegistration> begin(const char* file = __builtin_FILE(),
                                              int line = __builtin_LINE()) {
        if (api::thread::current::isWorkerThread()) {
            return UnlinkRegistration(false);
        }
        const std::string label = sourceLabel(file, line);
        if (auto registered = api::thread::registerThread(ThreadType::Worker, 1, {}, label);
            !registered) {
            return unexpected(registered.error());
        }
        return UnlinkRegistration(true);
    }

    UnlinkRegistration(UnlinkRegistration&& other) noexcept
        : registered_(std::exchange(other.registered_, false)) {}
    UnlinkRegistration& operator=(UnlinkRegistration&&) = delete;
    UnlinkRegistration(const UnlinkRegistration&) = delete;
    UnlinkRegistration& operator=(const UnlinkRegistration&) = delete;

    ~UnlinkRegistration() { (void)end(); }

    expected<void> end() {
        if (!std::exchange(registered_, false)) {
            return {};
        }
        return api::thread::unregisterThread();
    }

private:
    explicit UnlinkRegistration(bool registered) : registered_(registered) {}

    bool registered_;
};

std::string notLinkedText(const Uuid& id, const std::string& solutionName) {
    return "Instance with GUID '" + id.toString() + "' is not linked to solution '" + solutionName +
           "'";
}

}  // namespace

std::unique_ptr<iface::Solution> SolutionImpl::create(const std::string& solutionPath) {
    return std::make_unique<SolutionImpl>(solutionPath);
}

SolutionImpl::SolutionImpl(const std::string& solutionPath)
    : solutionPath_(solutionPath), scriptFile_(kScriptFile), onExportConfig_(&doNothing) {
    PLOG_VERBOSE << "Creating solution from " << solutionPath;
    instancePath_ = solutionPath_ + "/instances";
}

// Stored closures refer into the script's state, which closes with scriptEngine_ before the
// windows would be destroyed: they go first, while every state they refer into still lives.
SolutionImpl::~SolutionImpl() {
    PLOG_DEBUG << "Destroying solution";
    _dropStoredClosures();
    clearLinkedInstances();
}

// ---- folder and accessors ----

expected<void> SolutionImpl::initialize() {
    if (initialized_) {
        return {};
    }
    config_ = TreeFactory::create(kImplementationName).value();
    state_ = TreeFactory::create(kImplementationName).value();
    modules_ = std::make_shared<ObjectRegistry<iface::Module, std::string>>();

    const fs::path folder = resolvedFolder(solutionPath_);
    fileName_ = folder.filename().string();
    const std::string baseConfigPath = (folder / kBaseConfigFile).generic_string();

    const auto root = config_->getRoot();
    if (auto loaded = root->loadFromFile(baseConfigPath); !loaded) {
        return loaded;
    }
    auto baseConfig = api::util::loadJsonFromDisk(baseConfigPath);
    if (!baseConfig) {
        return unexpected(baseConfig.error());
    }
    baseConfig_ = std::move(*baseConfig);

    {
        const auto reader = config_->getRoot();
        const auto treeLock = reader->getReadLock();
        const pKValue loadedConfig = reader->getValue();
        name_ = textOr(loadedConfig, "SolutionName", fileName_);
        id_ = textOr(loadedConfig, "SolutionId", fileName_);
    }
    PLOG_DEBUG << "Initializing solution from " << solutionPath_ << ": name = " << name_
               << ", id = " << id_;

    presets_ = state("presets/");
    initialized_ = true;
    return {};
}

const std::string& SolutionImpl::getName() {
    return name_;
}

const std::string& SolutionImpl::getFileName() {
    return fileName_;
}

const std::string& SolutionImpl::getId() {
    return id_;
}

std::string SolutionImpl::getSolutionPath() {
    return solutionPath_;
}

std::string SolutionImpl::getScriptFilePath() {
    return scriptFile_;
}

std::string SolutionImpl::getInstancePath() {
    return instancePath_;
}

expected<void> SolutionImpl::hasValidSolutionPath() {
    const auto lock = getReadLock();
    std::error_code error;
    if (!fs::is_directory(fs::status(solutionPath_, error))) {
        return unexpected(QXErrc::NotFound);
    }
    return {};
}

expected<void> SolutionImpl::hasValidBaseConfig() {
    const auto lock = getReadLock();
    const fs::path baseConfigPath = fs::path(solutionPath_) / kBaseConfigFile;
    std::error_code error;
    if (!fs::is_regular_file(fs::status(baseConfigPath, error))) {
        return unexpected(QXErrc::BaseConfigMissing);
    }
    if (auto loaded = api::util::loadJsonFromDisk(baseConfigPath.generic_string()); !loaded) {
        return unexpected(loaded.error());
    }
    return {};
}

expected<pKValue> SolutionImpl::getBaseConfig() const {
    return baseConfig_;
}

std::unique_ptr<iface::KVDictRoot> SolutionImpl::config() {
    return config_ ? config_->getRoot() : nullptr;
}

std::unique_ptr<iface::KVDictRoot> SolutionImpl::config(const std::string& key) {
    return config_ ? config_->getRootAt(key) : nullptr;
}

std::unique_ptr<iface::KVDictRoot> SolutionImpl::state() {
    return state_ ? state_->getRoot() : nullptr;
}

std::unique_ptr<iface::KVDictRoot> SolutionImpl::state(const std::string& key) {
    return state_ ? state_->getRootAt(key) : nullptr;
}

ObjectRegistry<iface::Module, std::string>* SolutionImpl::modules() {
    return modules_.get();
}

iface::UiCallback* SolutionImpl::uiCallback() {
    return &uiCallback_;
}

expected<std::map<std::string, pKValue>> SolutionImpl::getPresetConfig(const std::string&) {
    return std::map<std::string, pKValue>{};
}

// ---- engine fields ----

std::shared_ptr<iface::ScriptEngine> SolutionImpl::_engine() const {
    const std::lock_guard lock(engineMutex_);
    return scriptEngine_;
}

std::shared_ptr<iface::ScriptEngine> SolutionImpl::_swapEngine(
    std::shared_ptr<iface::ScriptEngine> engine) {
    const std::lock_guard lock(engineMutex_);
    scriptEngine_.swap(engine);
    return engine;
}

bool SolutionImpl::_isScriptLoaded() const {
    const std::lock_guard lock(engineMutex_);
    return scriptLoaded_;
}

void SolutionImpl::_markScriptLoaded() {
    const std::lock_guard lock(engineMutex_);
    scriptLoaded_ = true;
}

bool SolutionImpl::_isStarted() const {
    const std::lock_guard lock(engineMutex_);
    return started_;
}

void SolutionImpl::_setStarted(bool started) {
    const std::lock_guard lock(engineMutex_);
    started_ = started;
}

// ---- solution script ----

expected<void> SolutionImpl::_makeActive() {
    return api::thread::setActiveSolution(std::weak_ptr<iface::Solution>(shared_from_this()));
}

expected<void> SolutionImpl::loadScript(bool force) {
    if (!force && _isScriptLoaded()) {
        return {};
    }
    const fs::path folder = resolvedFolder(solutionPath_);
    (void)_makeActive();
    const std::string script = (folder / scriptFile_).generic_string();

    std::error_code error;
    if (!fs::exists(fs::status(script, error))) {
        PLOG_WARNING << "Solution script for " << name_ << " not found at " << script;
        _markScriptLoaded();
        return {};
    }
    auto made = EngineFactory::create(kImplementationName, script, false);
    if (!made) {
        return unexpected(made.error());
    }
    const std::shared_ptr<iface::ScriptEngine> engine = std::move(*made);
    // The engine replaced is dropped after the new state's lock is let go, so that its state
    // closes under no lock of this load.
    std::shared_ptr<iface::ScriptEngine> replaced;
    {
        // Published with its state held, so that a thread picking the new engine up meanwhile
        // waits for the state to be prepared instead of calling into a state without handlers.
        const auto handle = engine->acquireState();
        replaced = _swapEngine(engine);
        if (auto version = _prepareState(handle.state()); !version) {
            return version;
        }
    }
    _markScriptLoaded();
    return {};
}

// Registers the init handlers and reads the script's version. The version query is protected:
// a raising getVersion leaves the version as it was and fails the load, on whatever thread.
expected<void> SolutionImpl::_prepareState(sol::state_view& lua) {
    (void)iface::LuaManager::initHandlers(lua);

    const sol::protected_function getVersionFunction = lua["getVersion"];
    if (!getVersionFunction.valid()) {
        return {};
    }
    std::unique_lock luaLock(luaMutex_);
    const sol::protected_function_result result = getVersionFunction();
    luaLock.unlock();
    if (!result.valid()) {
        const sol::error failure = result;
        PLOG_FATAL << failure.what();
        return unexpected(QXErrc::OperationFailed);
    }
    std::string version = firstResultText(result);
    const std::lock_guard lock(engineMutex_);
    version_ = std::move(version);
    return {};
}

std::string SolutionImpl::getVersion() {
    (void)loadScript(false);
    const std::lock_guard lock(engineMutex_);
    return version_;
}

expected<void> SolutionImpl::runOnInitCallback() {
    return _runCallback("onInit", true);
}

expected<void> SolutionImpl::runOnInstanceCreationCallback() {
    return _runCallback("onInstanceCreation", false);
}

// Calls a global of the solution script with the solution as its one argument, in script mode.
// True when it ran, false when it is missing; a failure is logged as fatal and gives
// OperationFailed. Only a call that ran puts the storage kind back.
expected<bool> SolutionImpl::_callWithSolution(const std::shared_ptr<iface::ScriptEngine>& engine,
                                               const std::string& name) {
    const auto previous = enterScriptMode();
    if (!previous) {
        return unexpected(previous.error());
    }
    ScriptCall call;
    {
        const auto handle = engine->acquireState();
        call = callGlobal(handle.state(), luaMutex_, name,
                          internal::makeSolutionValue(handle->lua_state(), shared_from_this()));
    }
    switch (call.outcome) {
        case CallOutcome::Missing:
            return false;
        case CallOutcome::Failed:
            PLOG_FATAL << call.message;
            return unexpected(QXErrc::OperationFailed);
        case CallOutcome::Succeeded:
            break;
    }
    if (auto restored = leaveScriptMode(*previous); !restored) {
        return unexpected(restored.error());
    }
    return true;
}

expected<void> SolutionImpl::_runCallback(const std::string& name, bool force) {
    if (auto loaded = loadScript(force); !loaded) {
        return loaded;
    }
    const auto engine = _engine();
    if (!engine) {
        return {};
    }
    (void)_makeActive();
    if (auto ran = _callWithSolution(engine, name); !ran) {
        return unexpected(ran.error());
    }
    return {};
}

expected<void> SolutionImpl::_maybeStartupSolution() {
    const std::lock_guard startup(startupMutex_);
    if (_isStarted()) {
        return {};
    }
    const auto engine = _engine();
    if (!engine) {
        _setStarted(true);
        return {};
    }
    if (auto active = _makeActive(); !active) {
        return active;
    }
    const auto ran = _callWithSolution(engine, "onStartup");
    if (!ran) {
        return unexpected(ran.error());
    }
    if (!*ran) {
        PLOG_DEBUG << "Could not find onStartup() for solution";
    }
    _setStarted(true);
    return {};
}

expected<void> SolutionImpl::_maybeShutdownSolution() {
    const std::lock_guard startup(startupMutex_);
    if (!_isStarted() || !linkedInstances_.empty()) {
        return {};
    }
    // Kept until the end, so that the closures dropped below still find their state open.
    const auto engine = _engine();
    if (engine) {
        (void)_makeActive();
        const auto ran = _callWithSolution(engine, "onShutdown");
        if (!ran) {
            return unexpected(ran.error());
        }
        if (!*ran) {
            PLOG_DEBUG << "Could not find onShutdown() for solution";
        }
    }
    _clearConfigWindows();
    uiCallback_.reset();
    (void)_swapEngine(nullptr);
    _setStarted(false);
    return {};
}

// ---- linking ----

std::string SolutionImpl::_instanceScriptPath() const {
    return solutionPath_ + kInstanceScript;
}

expected<void> SolutionImpl::linkInstance(std::weak_ptr<iface::Instance> instance) {
    auto lock = getWriteLock();
    const auto strong = instance.lock();
    if (!strong) {
        PLOG_ERROR << "Instance is invalid";
        return unexpected(QXErrc::NotFound);
    }
    const Uuid id = strong->getInstanceId();
    if (linkedInstances_.contains(id)) {
        PLOG_ERROR << "Instance with GUID '" << id.toString() << "' is already linked to solution '"
                   << name_ << "'";
        return unexpected(QXErrc::AlreadyExists);
    }
    if (!_engine()) {
        if (auto loaded = loadScript(true); !loaded) {
            return loaded;
        }
    }
    lock.unlock();
    (void)_maybeStartupSolution();
    lock.lock();

    const StorageType previous = previousStorage();
    if (iface::LuaWorkers* workers = strong->lua()) {
        if (auto loaded = workers->loadLuaScript(_instanceScriptPath()); !loaded) {
            return loaded;
        }
    }
    if (const auto engine = _engine()) {
        if (auto told = _runStartInstance(engine, strong, previous); !told) {
            return told;
        }
    }
    linkedInstances_.insert_or_assign(id, std::move(instance));
    return {};
}

// Tells the solution script that an instance was linked. Only a failure to set or restore the
// storage kind fails the link; a raising onStartInstance is logged.
expected<void> SolutionImpl::_runStartInstance(const std::shared_ptr<iface::ScriptEngine>& engine,
                                               const std::shared_ptr<iface::Instance>& instance,
                                               StorageType previous) {
    (void)_makeActive();
    if (auto set = api::thread::setThreadStorage(StorageType::Solution); !set) {
        return set;
    }
    ScriptCall call;
    {
        const auto handle = engine->acquireState();
        lua_State* L = handle->lua_state();
        call = callGlobal(handle.state(), luaMutex_, "onStartInstance",
                          internal::makeSolutionValue(L, shared_from_this()),
                          internal::makeInstanceValue(L, instance));
    }
    if (call.outcome == CallOutcome::Missing) {
        PLOG_DEBUG << "Could not find onStartInstance() for solution";
        return {};
    }
    if (auto restored = leaveScriptMode(previous); !restored) {
        return restored;
    }
    if (call.outcome == CallOutcome::Failed) {
        PLOG_ERROR << "Failed to run method onStartInstance(): " << call.message << "\n";
    }
    return {};
}

expected<void> SolutionImpl::unlinkInstance(std::weak_ptr<iface::Instance> instance) {
    const auto lock = getWriteLock();
    Uuid id;
    {
        const auto strong = instance.lock();
        if (!strong) {
            PLOG_ERROR << "Instance is invalid";
            return unexpected(QXErrc::NotFound);
        }
        id = strong->getInstanceId();
    }
    const auto linked = linkedInstances_.find(id);
    if (linked == linkedInstances_.end()) {
        PLOG_ERROR << notLinkedText(id, name_);
        return unexpected(QXErrc::NotFound);
    }
    const auto engine = _engine();
    if (!engine) {
        linkedInstances_.erase(linked);
        (void)_maybeShutdownSolution();
        return {};
    }

    auto registration = UnlinkRegistration::begin();
    if (!registration) {
        return unexpected(registration.error());
    }
    if (auto active = _makeActive(); !active) {
        return active;
    }
    const auto previous = enterScriptMode();
    if (!previous) {
        return unexpected(previous.error());
    }

    // Empty when the stored instance is gone. The value refers to the instance weakly and no
    // strong reference is held for the call: the caller keeps the instance alive.
    std::optional<ScriptCall> call;
    {
        const auto handle = engine->acquireState();
        lua_State* L = handle->lua_state();
        const sol::object instanceValue = internal::makeInstanceValue(L, linked->second.lock());
        if (instanceValue.valid()) {
            call = callGlobal(handle.state(), luaMutex_, "onStopInstance",
                              internal::makeSolutionValue(L, shared_from_this()), instanceValue);
        }
    }
    if (!call) {
        PLOG_ERROR << notLinkedText(id, name_);
        if (auto ended = registration->end(); !ended) {
            return ended;
        }
        return unexpected(QXErrc::NotFound);
    }
    switch (call->outcome) {
        case CallOutcome::Missing:
            PLOG_DEBUG << "Could not find onStopInstance() for solution";
            break;
        case CallOutcome::Failed:
            PLOG_FATAL << call->message;
            if (auto ended = registration->end(); !ended) {
                return ended;
            }
            return unexpected(QXErrc::OperationFailed);
        case CallOutcome::Succeeded:
            if (auto restored = leaveScriptMode(*previous); !restored) {
                return restored;
            }
            break;
    }
    linkedInstances_.erase(linked);
    (void)_maybeShutdownSolution();
    return registration->end();
}

std::unordered_set<Uuid> SolutionImpl::getLinkedInstances() {
    const auto lock = getReadLock();
    std::unordered_set<Uuid> ids;
    for (const auto& entry : linkedInstances_) {
        ids.insert(entry.first);
    }
    return ids;
}

void SolutionImpl::clearLinkedInstances() {
    const auto lock = getWriteLock();
    linkedInstances_.clear();
}

// ---- configuration windows and the export callback ----

bool SolutionImpl::addConfigWindow(std::string name, std::string text1, std::string text2,
                                   ui::configMenuHandler handler) {
    // A window whose script's state has closed no longer holds its name; it is released after
    // the mutex, as `replaced`.
    bool added = false;
    iface::configEntry replaced;
    {
        const std::lock_guard lock(windowsMutex_);
        const auto found = configWindows_.find(name);
        added = found == configWindows_.end() || internal::hasClosedState(found->second.handler);
        if (added) {
            iface::configEntry entry{name, std::move(text1), std::move(text2), std::move(handler)};
            if (found == configWindows_.end()) {
                configWindows_.emplace(name, std::move(entry));
            } else {
                replaced = std::exchange(found->second, std::move(entry));
            }
        }
    }
    if (!added) {
        PLOG_ERROR << "ConfigWindow handler with name " << name << " already exists!";
        return false;
    }
    PLOG_DEBUG << "Adding ConfigWindow handler for " << name;
    return true;
}

bool SolutionImpl::removeConfigWindow(std::string name) {
    std::map<std::string, iface::configEntry>::node_type removed;
    {
        const std::lock_guard lock(windowsMutex_);
        removed = configWindows_.extract(name);
    }
    if (!removed) {
        PLOG_WARNING << "ConfigWindow handler with name " << name << " does not exist!";
        return false;
    }
    PLOG_DEBUG << "Removing ConfigWindow handler for " << name;
    return true;
}

std::vector<iface::configEntry> SolutionImpl::getConfigWindows() {
    const std::lock_guard lock(windowsMutex_);
    std::vector<iface::configEntry> windows;
    windows.reserve(configWindows_.size());
    for (const auto& entry : configWindows_) {
        windows.push_back(entry.second);
    }
    return windows;
}

expected<iface::configEntry> SolutionImpl::getConfigWindow(std::string name) {
    const std::lock_guard lock(windowsMutex_);
    const auto found = configWindows_.find(name);
    if (found == configWindows_.end()) {
        return unexpected(QXErrc::NotFound);
    }
    return found->second;
}

bool SolutionImpl::registerExportConfigCallback(std::function<void()> callback) {
    PLOG_DEBUG << "Registering export config callback";
    const std::lock_guard lock(windowsMutex_);
    onExportConfig_.swap(callback);
    return true;
}

bool SolutionImpl::unregisterExportConfigCallback() {
    PLOG_DEBUG << "Unregistering export config callback";
    std::function<void()> replaced(&doNothing);
    const std::lock_guard lock(windowsMutex_);
    onExportConfig_.swap(replaced);
    return true;
}

std::function<void()> SolutionImpl::getExportConfigCallback() {
    const std::lock_guard lock(windowsMutex_);
    return onExportConfig_;
}

void SolutionImpl::_clearConfigWindows() {
    std::map<std::string, iface::configEntry> dropped;
    const std::lock_guard lock(windowsMutex_);
    configWindows_.swap(dropped);
}

void SolutionImpl::_dropStoredClosures() {
    _clearConfigWindows();
    uiCallback_.reset();
    std::function<void()> replaced(&doNothing);
    const std::lock_guard lock(windowsMutex_);
    onExportConfig_.swap(replaced);
}

}  // namespace tavrin::qx
