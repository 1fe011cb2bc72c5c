/*
 * Gives tests objects of the solution and controller interfaces whose operations store nothing:
 * setters drop their argument, and getters return fixed empty values. Two things can be chosen by
 * a test, the id passed to the constructor and the stop behaviour of the controller. Because
 * nothing is remembered, a successful call does not change what a later query returns.
 */
#pragma once

// Do-nothing implementations of the large interfaces, for tests that need an object of the
// type and care about one or two of its operations.

#include <functional>
#include <string>
#include <utility>

#include "qx/iface/instance_controller.h"
#include "qx/iface/solution.h"

namespace tavrin::qx::test {

// The id also serves as name and file name, so a stub made with s1 answers s1 to all three. The
// class is left open for a test to derive from and override a single operation.
class StubSolution : public iface::Solution {
public:
    explicit StubSolution(std::string id) : id_(std::move(id)) {}

    // Returns a reference into the stub, which is valid only while the stub lives.
    const std::string& getId() override { return id_; }

    expected<void> initialize() override { return {}; }
    expected<void> linkInstance(std::weak_ptr<iface::Instance>) override { return {}; }
    expected<void> unlinkInstance(std::weak_ptr<iface::Instance>) override { return {}; }
    std::unordered_set<Uuid> getLinkedInstances() override { return {}; }
    void clearLinkedInstances() override {}
    std::string getVersion() override { return {}; }
    expected<void> runOnInitCallback() override { return {}; }
    expected<void> runOnInstanceCreationCallback() override { return {}; }
    const std::string& getName() override { return id_; }
    const std::string& getFileName() override { return id_; }
    std::string getSolutionPath() override { return {}; }
    std::string getScriptFilePath() override { return {}; }
    std::string getInstancePath() override { return {}; }
    expected<void> hasValidSolutionPath() override { return {}; }
    expected<void> hasValidBaseConfig() override { return {}; }
    // Succeeds with a default-made value, unlike the config and state accessors below, which
    // return a null pointer that a caller has to check before use.
    expected<pKValue> getBaseConfig() const override { return pKValue{}; }
    std::unique_ptr<iface::KVDictRoot> config() override { return nullptr; }
    std::unique_ptr<iface::KVDictRoot> config(const std::string&) override { return nullptr; }
    std::unique_ptr<iface::KVDictRoot> state() override { return nullptr; }
    std::unique_ptr<iface::KVDictRoot> state(const std::string&) override { return nullptr; }
    ObjectRegistry<iface::Module, std::string>* modules() override { return nullptr; }
    bool addConfigWindow(std::string, std::string, std::string, ui::configMenuHandler) override {
        return false;
    }
    bool removeConfigWindow(std::string) override { return false; }
    std::vector<iface::configEntry> getConfigWindows() override { return {}; }
    expected<iface::configEntry> getConfigWindow(std::string) override {
        return unexpected(QXErrc::NotFound);
    }
    bool registerExportConfigCallback(std::function<void()>) override { return false; }
    bool unregisterExportConfigCallback() override { return false; }
    // The returned function is empty; calling it without a check throws std::bad_function_call.
    std::function<void()> getExportConfigCallback() override { return {}; }
    iface::UiCallback* uiCallback() override { return nullptr; }
    expected<std::map<std::string, pKValue>> getPresetConfig(const std::string&) override {
        return std::map<std::string, pKValue>{};
    }

private:
    std::string id_;
};

class StubController : public iface::InstanceController {
public:
    explicit StubController(const Uuid& id) : id_(id) {}

    // Runs in place of the stop when set.
    std::function<expected<void>(bool)> onStop;

    const Uuid& getInstanceId() override { return id_; }
    // Hands shouldRun on to onStop and returns its result unchanged, so a test can record the
    // argument or make the stop fail. An empty onStop means success.
    expected<void> stopInstance(bool shouldRun) override {
        return onStop ? onStop(shouldRun) : expected<void>{};
    }

    expected<std::shared_ptr<iface::Instance>> loadInstance() override {
        return unexpected(QXErrc::NotLoaded);
    }
    // Reports success although nothing is loaded: isInstanceLoaded still answers false afterwards,
    // and loadInstance fails with NotLoaded.
    expected<void> loadInstanceAsync() override { return {}; }
    expected<void> unloadInstance() override { return {}; }
    bool isInstanceLoaded() override { return false; }
    bool isInstanceRunning() override { return false; }
    bool isInstancePaused() override { return false; }
    expected<void> startInstance() override { return {}; }
    expected<void> restartInstance() override { return {}; }
    expected<void> reloadConfigFromDisk() override { return {}; }
    std::unique_ptr<iface::KVDictRoot> config() override { return nullptr; }
    expected<void> setConfig(pKValue&&) override { return {}; }
    expected<pKValue> getConfigChanges() const override { return pKValue{}; }
    expected<pKValue> getConfig() override { return pKValue{}; }
    expected<void> initializeFromExternalFile(const std::string&) override { return {}; }
    expected<void> initializeFromFile(const std::string&) override { return {}; }
    expected<void> initializeFromMemory(pKValue) override { return {}; }
    expected<void> setInstanceUuid(const Uuid&) override { return {}; }
    std::string getDisplayName() const override { return {}; }
    // getGroupName and getConfigFile return references, so they need a member to refer to; both
    // use text_, which stays empty because setGroupName drops its argument.
    const std::string& getGroupName() override { return text_; }
    const std::string& getConfigFile() override { return text_; }
    expected<void> setDisplayName(const std::string&) override { return {}; }
    expected<void> setGroupName(const std::string&) override { return {}; }
    // The result has a value, but the weak pointer in it is empty, so lock gives null. A caller
    // that checks just the expected goes on with no solution.
    expected<std::weak_ptr<iface::Solution>> getSolution() override {
        return std::weak_ptr<iface::Solution>{};
    }
    expected<std::weak_ptr<iface::Instance>> getInstance() override {
        return std::weak_ptr<iface::Instance>{};
    }
    bool getAutoStart() const override { return false; }
    bool getAutoRestart() const override { return false; }
    // After setAutoStart(true), getAutoStart still returns false; the other flags behave the same
    // way.
    expected<void> setAutoStart(bool) override { return {}; }
    expected<void> setAutoRestart(bool) override { return {}; }
    bool getReadOnly() const override { return false; }
    expected<void> setReadOnly(bool) override { return {}; }
    bool isSystemInstance() const override { return false; }
    void setSystemInstance(bool) override {}
    expected<void> setSolution(const std::weak_ptr<iface::Solution>&) override { return {}; }
    bool isPersistent() const override { return false; }
    expected<void> setPersistent(bool) override { return {}; }
    // Enabling succeeds, yet both lookups below still fail with NotFound, so code under test takes
    // its path without a manager.
    expected<void> enableSolutionManager(bool) override { return {}; }
    expected<std::shared_ptr<iface::SolutionManager>> getSolutionManager() const override {
        return unexpected(QXErrc::NotFound);
    }
    expected<std::shared_ptr<iface::SolutionManager>> getSolutionManagerOrCreate(bool) override {
        return unexpected(QXErrc::NotFound);
    }
    expected<void> save() override { return {}; }

private:
    // A copy, so the stub does not depend on the caller's Uuid and getInstanceId can return a
    // reference to it.
    Uuid id_;
    std::string text_;
};

}  // namespace tavrin::qx::test
