#pragma once

// The operations keep the slot order that compiled plug-ins rely on: do not reorder, insert
// or remove virtual functions.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "qx/errors.h"
#include "qx/export.h"
#include "qx/iface/instance.h"
#include "qx/iface/module.h"
#include "qx/iface/ui_callback.h"
#include "qx/kvalue.h"
#include "qx/kvdict.h"
#include "qx/object_registry.h"
#include "qx/uuid.h"

namespace tavrin::qx {

namespace ui {
// A configuration window's handler; the three texts are the host's request.
using configMenuHandler =
    std::function<pKValue(const std::string&, const std::string&, const std::string&)>;
}  // namespace ui

namespace iface {

// One configuration window of a solution.
struct configEntry {
    std::string name;
    std::string text1;
    std::string text2;
    ui::configMenuHandler handler;
};

class QX_API Solution : public std::enable_shared_from_this<Solution> {
public:
    virtual ~Solution();
    virtual expected<void> initialize() = 0;
    virtual expected<void> linkInstance(std::weak_ptr<Instance> instance) = 0;
    virtual expected<void> unlinkInstance(std::weak_ptr<Instance> instance) = 0;
    virtual std::unordered_set<Uuid> getLinkedInstances() = 0;
    virtual void clearLinkedInstances() = 0;
    virtual std::string getVersion() = 0;
    virtual expected<void> runOnInitCallback() = 0;
    virtual expected<void> runOnInstanceCreationCallback() = 0;
    virtual const std::string& getName() = 0;
    virtual const std::string& getFileName() = 0;
    virtual const std::string& getId() = 0;
    virtual std::string getSolutionPath() = 0;
    virtual std::string getScriptFilePath() = 0;
    virtual std::string getInstancePath() = 0;
    virtual expected<void> hasValidSolutionPath() = 0;
    virtual expected<void> hasValidBaseConfig() = 0;
    virtual expected<pKValue> getBaseConfig() const = 0;
    virtual std::unique_ptr<KVDictRoot> config() = 0;
    virtual std::unique_ptr<KVDictRoot> config(const std::string& key) = 0;
    virtual std::unique_ptr<KVDictRoot> state() = 0;
    virtual std::unique_ptr<KVDictRoot> state(const std::string& key) = 0;
    virtual ObjectRegistry<Module, std::string>* modules() = 0;
    virtual bool addConfigWindow(std::string name, std::string text1, std::string text2,
                                 ui::configMenuHandler handler) = 0;
    virtual bool removeConfigWindow(std::string name) = 0;
    virtual std::vector<configEntry> getConfigWindows() = 0;
    virtual expected<configEntry> getConfigWindow(std::string name) = 0;
    virtual bool registerExportConfigCallback(std::function<void()> callback) = 0;
    virtual bool unregisterExportConfigCallback() = 0;
    virtual std::function<void()> getExportConfigCallback() = 0;
    virtual UiCallback* uiCallback() = 0;
    virtual expected<std::map<std::string, pKValue>> getPresetConfig(const std::string& name) = 0;

protected:
    Solution() = default;
    Solution(const Solution&) = delete;
    Solution& operator=(const Solution&) = delete;
};

}  // namespace iface
}  // namespace tavrin::qx
