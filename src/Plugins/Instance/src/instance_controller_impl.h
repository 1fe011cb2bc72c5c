#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "instance_script_states.h"
#include "qx/errors.h"
#include "qx/iface/instance.h"
#include "qx/iface/instance_controller.h"
#include "qx/iface/solution.h"
#include "qx/iface/solution_manager.h"
#include "qx/kvalue.h"
#include "qx/kvdict.h"
#include "qx/lockable_object.h"
#include "qx/uuid.h"

namespace tavrin::qx {

// Stands for one configured instance: owns its configuration tree and file, and is the only
// lasting owner of the instance while one is loaded.
//
// Locks, outer to inner: the controller lock (LockableObject), lifecycleMutex_, then the
// configuration tree's lock; fieldsMutex_ is innermost and only held to copy or swap. No thread
// is joined while lifecycleMutex_ is held, and the controller's own threads never take the
// controller lock, so setters may join them while holding it.
class InstanceControllerImpl : public iface::InstanceController, public LockableObject {
public:
    static std::unique_ptr<iface::InstanceController> create();

    InstanceControllerImpl();
    ~InstanceControllerImpl() override;
    InstanceControllerImpl(const InstanceControllerImpl&) = delete;
    InstanceControllerImpl& operator=(const InstanceControllerImpl&) = delete;

    expected<std::shared_ptr<iface::Instance>> loadInstance() override;
    expected<void> loadInstanceAsync() override;
    expected<void> unloadInstance() override;
    bool isInstanceLoaded() override;
    bool isInstanceRunning() override;
    bool isInstancePaused() override;
    expected<void> startInstance() override;
    expected<void> stopInstance(bool shouldRun) override;
    expected<void> restartInstance() override;
    expected<void> reloadConfigFromDisk() override;
    std::unique_ptr<iface::KVDictRoot> config() override;
    expected<void> setConfig(pKValue&& config) override;
    expected<pKValue> getConfigChanges() const override;
    expected<pKValue> getConfig() override;
    expected<void> initializeFromExternalFile(const std::string& path) override;
    expected<void> initializeFromFile(const std::string& path) override;
    expected<void> initializeFromMemory(pKValue config) override;
    const Uuid& getInstanceId() override;
    expected<void> setInstanceUuid(const Uuid& id) override;
    std::string getDisplayName() const override;
    const std::string& getGroupName() override;
    const std::string& getConfigFile() override;
    expected<void> setDisplayName(const std::string& name) override;
    expected<void> setGroupName(const std::string& name) override;
    expected<std::weak_ptr<iface::Solution>> getSolution() override;
    expected<std::weak_ptr<iface::Instance>> getInstance() override;
    bool getAutoStart() const override;
    bool getAutoRestart() const override;
    expected<void> setAutoStart(bool enabled) override;
    expected<void> setAutoRestart(bool enabled) override;
    bool getReadOnly() const override;
    expected<void> setReadOnly(bool readOnly) override;
    bool isSystemInstance() const override;
    void setSystemInstance(bool systemInstance) override;
    expected<void> setSolution(const std::weak_ptr<iface::Solution>& solution) override;
    bool isPersistent() const override;
    expected<void> setPersistent(bool persistent) override;
    expected<void> enableSolutionManager(bool fallBackToDefault) override;
    expected<std::shared_ptr<iface::SolutionManager>> getSolutionManager() const override;
    expected<std::shared_ptr<iface::SolutionManager>> getSolutionManagerOrCreate(
        bool fallBackToDefault) override;
    expected<void> save() override;

private:
    // Counts the asynchronous loaders that are still running, so that the destructor can wait
    // for them. Each loader holds it by shared pointer and never touches the controller after
    // it has counted itself out.
    struct LoaderLatch {
        std::mutex mutex;
        std::condition_variable done;
        int running = 0;
    };

    // Held by a stop, an unload or the destructor from before it takes lifecycleMutex_, which a
    // load or a start waiting on a script callback holds: the stop request of the loaded
    // instance, and a count that a load or a start under way consults, so that an instance it
    // loads meanwhile is asked to stop as well.
    class StopAsked {
    public:
        explicit StopAsked(InstanceControllerImpl& controller);
        StopAsked(const StopAsked&) = delete;
        StopAsked& operator=(const StopAsked&) = delete;
        ~StopAsked();

    private:
        std::atomic<int>& stopsAsked_;
        InstanceScriptStates::StopRequest request_;
    };

    // The id and the stored display name, copied together for readers that hold neither the
    // controller lock nor lifecycleMutex_.
    struct Identity {
        Uuid id;
        std::string displayName;
    };

    struct FoundHandler {
        std::string id;
        SolutionManagerHandler handler;
    };

    expected<void> _isInitialized() const;
    expected<void> _isWritable() const;
    expected<void> _isInternal() const;
    // The character rule of display and group names: no blank or tab at either end, and only
    // letters, digits, blanks, tabs and "()-_" in between. The empty name passes.
    static expected<void> _hasValidCharacters(const std::string& name);
    // Names are refused when the file or folder they name, or a save's temporary file beside
    // it, would not fit the file system's limit on a name.
    static expected<void> _fitsInFileNames(const std::string& displayName);
    static expected<void> _fitsInAFolderName(const std::string& groupName);
    using Guard = expected<void> (InstanceControllerImpl::*)() const;
    // Runs the guards in order; the first failure is the result.
    expected<void> _firstFailure(std::initializer_list<Guard> guards) const;
    // _isInitialized, then _isWritable; the second one also _isInternal.
    expected<void> _guardWrite() const;
    expected<void> _guardInternalWrite() const;

    // Configuration tree; each call holds the tree's write lock for one access.
    KValue _readTreeKey(const std::string& key) const;
    void _setTreeValue(const std::string& key, const KValue& value) const;
    pKValue _baseConfig() const;

    // Configuration files.
    std::string _resolvePath(const std::string& relativePath) const;
    // The full path, refused when the kernel would resolve it outside the instances directory
    // (external files are used wherever they are).
    expected<std::string> _checkedPath(const std::string& relativePath) const;
    // The group as it may appear in a path: the empty text for a group that breaks the name
    // rules.
    std::string _groupInPaths() const;
    std::string _constructConfigPath(bool plainName) const;
    expected<void> _moveConfigFile(const std::string& newRelativePath);
    expected<void> _deleteConfigFileAndConditionallyTheGroupDirectory();
    expected<void> _saveConfigToDisk() const;
    expected<pKValue> _getInstanceConfigDiff() const;
    expected<void> _nameFreeConfigFile();

    // Initialisation steps, also used by the setters.
    expected<void> _loadConfigFromDisk();
    expected<void> _initialize();
    expected<void> _readConfigurationKeys();
    expected<Uuid> _getOrGenerateInstanceId() const;
    void _setGroupAndDisplayName();
    expected<void> _initializeFlag(const std::string& key, std::atomic<bool>& flag,
                                   bool announceDefault);
    expected<void> _initializeAutoStart();
    expected<void> _initializeAutoRestart();
    expected<void> _initializeReadOnly();
    expected<void> _initializeSystemInstance();
    expected<void> _initializeSolution();
    void _mergeBaseConfig();

    // Lifecycle, called with lifecycleMutex_ held (the destructor's unload excepted).
    expected<std::shared_ptr<iface::Instance>> _loadInstance();
    void _applyUserParameters();
    expected<void> _linkToSolution(const std::shared_ptr<iface::Instance>& instance);
    expected<void> _startInstance();
    expected<void> _restartInstance();
    expected<void> _stopInstance();
    expected<void> _unloadInstance();
    long _otherHolders() const;
    long _waitForOtherHolders() const;
    expected<FoundHandler> _findSolutionManagerHandler(bool fallBackToDefault) const;

    // Automatic start and restart, asynchronous loading.
    // Writes the flag into the tree and the file, and stores it once saved.
    expected<void> _persistFlag(const std::string& key, std::atomic<bool>& flag, bool value);
    expected<void> _autoStartInstance();
    expected<void> _autoRestartInstance();
    static void _endThread(std::thread& thread, std::atomic<bool>& runFlag);
    // Waits one period, looking at the run flag between short sleeps; false when the flag was
    // cleared.
    static bool _waitAPeriod(const std::atomic<bool>& runFlag);
    void autoStartWorker();
    void autoRestartWorker();
    enum class RestartDue { No, Stopped, Paused };
    // Called with lifecycleMutex_ held.
    RestartDue _restartDue();
    void _restartIfItShouldRun();
    void _watchForRepeatedRestarts(std::int64_t& referenceTime);
    static void asyncLoadWorker(InstanceControllerImpl* controller,
                                std::shared_ptr<LoaderLatch> latch);
    static void _countLoaderOut(LoaderLatch& latch);
    void _waitForLoaders();

    // Copies and swaps under fieldsMutex_.
    std::shared_ptr<iface::Instance> _instance() const;
    InstanceScriptStates::StopRequest _stopRequestWhileStopping(
        const iface::Instance& instance) const;
    std::shared_ptr<iface::Solution> _solution() const;
    std::shared_ptr<iface::SolutionManager> _solutionManager() const;
    Identity _identity() const;
    void _setDisplayName(std::string name);
    void _setInstanceId(const Uuid& id);
    void _setSolutionLink(const std::weak_ptr<iface::Solution>& solution);

    std::mutex lifecycleMutex_;
    // Guards instance_, solution_ and solutionManager_, and the writes of instanceId_ and
    // displayName_: the controller's threads read them without the controller lock.
    mutable std::mutex fieldsMutex_;
    std::shared_ptr<iface::KVDict> configDict_;
    Uuid instanceId_;
    std::weak_ptr<iface::Solution> solution_;
    std::shared_ptr<iface::SolutionManager> solutionManager_;
    std::shared_ptr<iface::Instance> instance_;
    std::string displayName_;
    std::string groupName_;
    std::string instancesDir_;
    std::string configFile_;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> autoStart_{false};
    std::atomic<bool> autoRestart_{false};
    std::atomic<bool> readOnly_{false};
    std::atomic<bool> systemInstance_{false};
    std::atomic<bool> persistent_{false};
    std::atomic<bool> external_{false};
    std::atomic<bool> shouldRun_{false};
    std::atomic<bool> autoStartActive_{false};
    std::atomic<bool> autoRestartActive_{false};
    std::atomic<int> stopsAsked_{0};
    std::shared_ptr<LoaderLatch> loaderLatch_;
    std::thread autoRestartThread_;
    std::thread autoStartThread_;
};

}  // namespace tavrin::qx
