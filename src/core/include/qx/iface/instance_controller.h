#pragma once

// The operations keep the slot order that compiled plug-ins rely on: do not reorder, insert
// or remove virtual functions.

#include <memory>
#include <string>

#include "qx/errors.h"
#include "qx/export.h"
#include "qx/iface/instance.h"
#include "qx/iface/solution.h"
#include "qx/iface/solution_manager.h"
#include "qx/kvalue.h"
#include "qx/kvdict.h"
#include "qx/uuid.h"

namespace tavrin::qx::iface {

// Owns one instance's configuration file and the lifecycle of its instance.
class QX_API InstanceController {
public:
    virtual ~InstanceController();
    virtual expected<std::shared_ptr<Instance>> loadInstance() = 0;
    virtual expected<void> loadInstanceAsync() = 0;
    virtual expected<void> unloadInstance() = 0;
    virtual bool isInstanceLoaded() = 0;
    virtual bool isInstanceRunning() = 0;
    virtual bool isInstancePaused() = 0;
    virtual expected<void> startInstance() = 0;
    virtual expected<void> stopInstance(bool shouldRun) = 0;
    virtual expected<void> restartInstance() = 0;
    virtual expected<void> reloadConfigFromDisk() = 0;
    virtual std::unique_ptr<KVDictRoot> config() = 0;
    virtual expected<void> setConfig(pKValue&& config) = 0;
    virtual expected<pKValue> getConfigChanges() const = 0;
    virtual expected<pKValue> getConfig() = 0;
    virtual expected<void> initializeFromExternalFile(const std::string& path) = 0;
    virtual expected<void> initializeFromFile(const std::string& path) = 0;
    virtual expected<void> initializeFromMemory(pKValue config) = 0;
    virtual const Uuid& getInstanceId() = 0;
    virtual expected<void> setInstanceUuid(const Uuid& id) = 0;
    virtual std::string getDisplayName() const = 0;
    virtual const std::string& getGroupName() = 0;
    virtual const std::string& getConfigFile() = 0;
    virtual expected<void> setDisplayName(const std::string& name) = 0;
    virtual expected<void> setGroupName(const std::string& name) = 0;
    virtual expected<std::weak_ptr<Solution>> getSolution() = 0;
    virtual expected<std::weak_ptr<Instance>> getInstance() = 0;
    virtual bool getAutoStart() const = 0;
    virtual bool getAutoRestart() const = 0;
    virtual expected<void> setAutoStart(bool enabled) = 0;
    virtual expected<void> setAutoRestart(bool enabled) = 0;
    virtual bool getReadOnly() const = 0;
    virtual expected<void> setReadOnly(bool readOnly) = 0;
    virtual bool isSystemInstance() const = 0;
    virtual void setSystemInstance(bool systemInstance) = 0;
    virtual expected<void> setSolution(const std::weak_ptr<Solution>& solution) = 0;
    virtual bool isPersistent() const = 0;
    virtual expected<void> setPersistent(bool persistent) = 0;
    virtual expected<void> enableSolutionManager(bool fallBackToDefault) = 0;
    virtual expected<std::shared_ptr<SolutionManager>> getSolutionManager() const = 0;
    virtual expected<std::shared_ptr<SolutionManager>> getSolutionManagerOrCreate(
        bool fallBackToDefault) = 0;
    virtual expected<void> save() = 0;

protected:
    InstanceController() = default;
    InstanceController(const InstanceController&) = delete;
    InstanceController& operator=(const InstanceController&) = delete;
};

}  // namespace tavrin::qx::iface
