#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <sol/forward.hpp>

#include "qx/errors.h"
#include "qx/iface/instance.h"
#include "qx/iface/module.h"
#include "qx/iface/script_engine.h"
#include "qx/iface/solution.h"
#include "qx/iface/ui_callback.h"
#include "qx/kvalue.h"
#include "qx/kvdict.h"
#include "qx/lockable_object.h"
#include "qx/object_registry.h"
#include "qx/thread.h"
#include "qx/uuid.h"
#include "ui_callback_impl.h"

namespace tavrin::qx {

// A solution folder: its base configuration, its solution script with the lifecycle callbacks,
// the instances linked to it and what its scripts register for the user interface. It has no
// thread of its own; every operation and every script callback runs on the caller's thread.
//
// It must be owned by a std::shared_ptr: the operations that make it the thread's active
// solution throw std::bad_weak_ptr otherwise.
//
// Locks, outer to inner: the reader/writer lock (linked instances), startupMutex_, the script
// engine's state lock, luaMutex_. engineMutex_ and windowsMutex_ are leaves, held only to copy
// or swap; whatever they guard is used, and released, outside them.
class SolutionImpl : LockableObject, public iface::Solution {
public:
    static std::unique_ptr<iface::Solution> create(const std::string& solutionPath);
    // Registers the `solution` usertype on a Lua state; defined with the script bindings.
    static bool luaInit(sol::state_view& lua);

    explicit SolutionImpl(const std::string& solutionPath);
    ~SolutionImpl() override;
    SolutionImpl(const SolutionImpl&) = delete;
    SolutionImpl& operator=(const SolutionImpl&) = delete;

    expected<void> initialize() override;
    expected<void> linkInstance(std::weak_ptr<iface::Instance> instance) override;
    expected<void> unlinkInstance(std::weak_ptr<iface::Instance> instance) override;
    std::unordered_set<Uuid> getLinkedInstances() override;
    void clearLinkedInstances() override;
    std::string getVersion() override;
    expected<void> runOnInitCallback() override;
    expected<void> runOnInstanceCreationCallback() override;
    const std::string& getName() override;
    const std::string& getFileName() override;
    const std::string& getId() override;
    std::string getSolutionPath() override;
    std::string getScriptFilePath() override;
    std::string getInstancePath() override;
    expected<void> hasValidSolutionPath() override;
    expected<void> hasValidBaseConfig() override;
    expected<pKValue> getBaseConfig() const override;
    std::unique_ptr<iface::KVDictRoot> config() override;
    std::unique_ptr<iface::KVDictRoot> config(const std::string& key) override;
    std::unique_ptr<iface::KVDictRoot> state() override;
    std::unique_ptr<iface::KVDictRoot> state(const std::string& key) override;
    ObjectRegistry<iface::Module, std::string>* modules() override;
    bool addConfigWindow(std::string name, std::string text1, std::string text2,
                         ui::configMenuHandler handler) override;
    bool removeConfigWindow(std::string name) override;
    std::vector<iface::configEntry> getConfigWindows() override;
    expected<iface::configEntry> getConfigWindow(std::string name) override;
    bool registerExportConfigCallback(std::function<void()> callback) override;
    bool unregisterExportConfigCallback() override;
    std::function<void()> getExportConfigCallback() override;
    iface::UiCallback* uiCallback() override;
    expected<std::map<std::string, pKValue>> getPresetConfig(const std::string& name) override;

private:
    expected<void> loadScript(bool force);
    expected<void> _runCallback(const std::string& name, bool force);
    expected<void> _maybeStartupSolution();
    expected<void> _maybeShutdownSolution();

    expected<void> _makeActive();
    expected<void> _runStartInstance(const std::shared_ptr<iface::ScriptEngine>& engine,
                                     const std::shared_ptr<iface::Instance>& instance,
                                     StorageType previous);
    expected<void> _prepareState(sol::state_view& lua);
    expected<bool> _callWithSolution(const std::shared_ptr<iface::ScriptEngine>& engine,
                                     const std::string& name);
    std::string _instanceScriptPath() const;

    std::shared_ptr<iface::ScriptEngine> _engine() const;
    // Returns the engine it replaced, so that the caller drops it outside engineMutex_.
    std::shared_ptr<iface::ScriptEngine> _swapEngine(std::shared_ptr<iface::ScriptEngine> engine);
    bool _isScriptLoaded() const;
    void _markScriptLoaded();
    bool _isStarted() const;
    void _setStarted(bool started);

    void _clearConfigWindows();
    void _dropStoredClosures();

    // Guards scriptEngine_, version_, scriptLoaded_ and started_: host threads reload the
    // script while another thread links or unlinks.
    mutable std::mutex engineMutex_;
    // Guards configWindows_ and onExportConfig_: scripts change them while host threads read.
    mutable std::mutex windowsMutex_;

    std::mutex startupMutex_;
    bool started_ = false;
    bool scriptLoaded_ = false;
    std::shared_mutex luaMutex_;
    std::map<std::string, iface::configEntry> configWindows_;
    std::map<Uuid, std::weak_ptr<iface::Instance>> linkedInstances_;
    bool initialized_ = false;
    std::shared_ptr<iface::ScriptEngine> scriptEngine_;
    std::string version_;
    std::string solutionPath_;
    std::string instancePath_;
    std::string scriptFile_;
    std::string fileName_;
    std::string name_;
    std::string id_;
    pKValue baseConfig_;
    std::shared_ptr<iface::KVDict> config_;
    std::shared_ptr<iface::KVDict> state_;
    std::shared_ptr<ObjectRegistry<iface::Module, std::string>> modules_;
    UiCallbackImpl uiCallback_;
    std::function<void()> onExportConfig_;
    std::unique_ptr<iface::KVDictRoot> presets_;
};

}  // namespace tavrin::qx
