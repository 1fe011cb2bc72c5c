#pragma once

// Helpers of the instance controller tests: a stand-in solution and solution manager, an
// instance whose behaviour a test can bend, and a fixture that gives every test its own
// instances directory and puts the process-wide settings back afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../core/stub_interfaces.h"
#include "instance_controller_impl.h"
#include "instance_impl.h"
#include "qx/config.h"
#include "qx/factory.h"
#include "qx/iface/solution.h"
#include "qx/iface/solution_manager.h"
#include "qx/instance_controller_registry.h"
#include "qx/solutions.h"
#include "qx/system.h"
#include "qx/testing.h"
#include "qx/util.h"
#include "test_support.h"

namespace tavrin::qx::test {

inline pKValue parseJson(const std::string& text) {
    return std::make_shared<KValue>(KValue::fromJson(nlohmann::json::parse(text)));
}

// A solution with an id and a base configuration that records the instances linked to it.
class RecordingSolution : public StubSolution {
public:
    explicit RecordingSolution(std::string id, pKValue baseConfig = nullptr)
        : StubSolution(std::move(id)), baseConfig_(std::move(baseConfig)) {}

    expected<void> linkInstance(std::weak_ptr<iface::Instance> instance) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(linkDelayMs.load()));
        std::lock_guard lock(mutex_);
        linkTimes_.push_back(std::chrono::steady_clock::now());
        ++links;
        if (linkError) {
            return unexpected(*linkError);
        }
        if (auto live = instance.lock()) {
            linked_.insert(live->getInstanceId());
        }
        return {};
    }
    // Like the real solution: an instance that was never linked cannot be unlinked.
    expected<void> unlinkInstance(std::weak_ptr<iface::Instance> instance) override {
        ++unlinks;
        std::lock_guard lock(mutex_);
        const auto live = instance.lock();
        if (!live || linked_.erase(live->getInstanceId()) == 0) {
            return unexpected(QXErrc::NotFound);
        }
        return {};
    }
    std::unordered_set<Uuid> getLinkedInstances() override {
        std::lock_guard lock(mutex_);
        return linked_;
    }
    // When each link was made, taken on the linking thread, so that periods between attempts
    // can be measured without the delay of a test that polls.
    std::vector<std::chrono::steady_clock::time_point> linkTimes() const {
        std::lock_guard lock(mutex_);
        return linkTimes_;
    }
    void clearLinkedInstances() override {
        std::lock_guard lock(mutex_);
        linked_.clear();
    }
    expected<pKValue> getBaseConfig() const override {
        if (!baseConfig_) {
            return unexpected(QXErrc::BaseConfigMissing);
        }
        return baseConfig_;
    }

    std::optional<QXErrc> linkError;
    std::atomic<int> linkDelayMs{0};
    std::atomic<int> links{0};
    std::atomic<int> unlinks{0};

private:
    pKValue baseConfig_;
    mutable std::mutex mutex_;
    std::unordered_set<Uuid> linked_;
    std::vector<std::chrono::steady_clock::time_point> linkTimes_;
};

// A solution manager whose answers a test sets.
class StubSolutionManager : public iface::SolutionManager {
public:
    expected<void> attachController(iface::InstanceController* controller) override {
        attached = controller;
        if (attachError) {
            return unexpected(*attachError);
        }
        return {};
    }
    bool onInstanceLoaded() override {
        ++loadedCalls;
        return allowLoad;
    }
    bool onInstanceUnloading() override {
        ++unloadingCalls;
        return allowUnload;
    }

    std::atomic<bool> allowLoad{true};
    std::atomic<bool> allowUnload{true};
    std::optional<QXErrc> attachError;
    std::atomic<iface::InstanceController*> attached{nullptr};
    std::atomic<int> loadedCalls{0};
    std::atomic<int> unloadingCalls{0};
};

// Registers a handler under an id for its own lifetime.
class ScopedManagerHandler {
public:
    ScopedManagerHandler(std::string id, SolutionManagerHandler handler) : id_(std::move(id)) {
        EXPECT_TRUE(api::solution_manager::registerSolutionManagerHandler(id_, std::move(handler)));
    }
    // A handler that hands out `manager` every time.
    ScopedManagerHandler(std::string id, std::shared_ptr<StubSolutionManager> manager)
        : ScopedManagerHandler(std::move(id), [manager] { return manager; }) {}
    ~ScopedManagerHandler() { (void)api::solution_manager::unregisterSolutionManagerHandler(id_); }
    ScopedManagerHandler(const ScopedManagerHandler&) = delete;
    ScopedManagerHandler& operator=(const ScopedManagerHandler&) = delete;

private:
    std::string id_;
};

// How the instances that the controller creates misbehave.
struct InstanceBehaviour {
    std::optional<QXErrc> initializeError = std::nullopt;
    // Every start time reads as "just now".
    bool alwaysFreshStart = false;
};

// A real instance with the faults of its behaviour.
class FaultyInstance : public InstanceImpl {
public:
    FaultyInstance(const Uuid& id, const std::string& name,
                   const std::shared_ptr<iface::KVDict>& config, InstanceBehaviour behaviour)
        : InstanceImpl(id, name, config), behaviour_(behaviour) {}

    expected<void> initialize() override {
        if (behaviour_.initializeError) {
            return unexpected(*behaviour_.initializeError);
        }
        return InstanceImpl::initialize();
    }
    std::int64_t getStartTime() const override {
        if (behaviour_.alwaysFreshStart) {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        }
        return InstanceImpl::getStartTime();
    }

private:
    InstanceBehaviour behaviour_;
};

using InstanceFactory = api::factory::Factory<iface::Instance, const Uuid&, const std::string&,
                                              const std::shared_ptr<iface::KVDict>&>;

// Makes the controller's instances FaultyInstances for its own lifetime.
class ScopedInstanceBehaviour {
public:
    explicit ScopedInstanceBehaviour(InstanceBehaviour behaviour)
        : replaced_("DEFAULT", [behaviour](const Uuid& id, const std::string& name,
                                           const std::shared_ptr<iface::KVDict>& config) {
              return std::make_unique<FaultyInstance>(id, name, config, behaviour);
          }) {}

private:
    testing::ScopedImplementation<InstanceFactory> replaced_;
};

// Gives each test an instances directory of its own, a running runtime outside development
// mode, no solutions and no user parameters, and puts the process-wide settings back.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerPluginOnce();
        (void)logCapture();
        logCapture().clear();
        previousInstanceDir_ = api::system::getQxInstanceDir();
        api::system::setQxInstanceDir(instancesDir());
        api::setRunning(true);
        api::setDevMode(false);
        api::solutions::clear();
        InstanceControllerRegistry::clear();
        (void)api::config::setUserParameters({});
    }
    void TearDown() override {
        testing::clearFaults();
        (void)api::config::setUserParameters({});
        InstanceControllerRegistry::clear();
        api::solutions::clear();
        api::setDevMode(false);
        api::setRunning(true);
        api::system::setQxInstanceDir(previousInstanceDir_);
    }

    std::string instancesDir() const { return root_.file("instances"); }
    std::string instanceFile(const std::string& relative) const {
        return (std::filesystem::path(instancesDir()) / relative).string();
    }
    bool instanceFileExists(const std::string& relative) const {
        return std::filesystem::exists(instanceFile(relative));
    }

    // Writes a configuration file into the instances directory.
    void writeConfig(const std::string& relative, const std::string& json) const {
        (void)root_.write("instances/" + relative, json);
    }
    // Copies a fixture of the controller tests into the instances directory.
    void copyFixture(const std::string& fixtureName, const std::string& relative) const {
        std::ifstream in(fixture("controller", fixtureName));
        std::stringstream text;
        text << in.rdbuf();
        writeConfig(relative, text.str());
    }
    // The configuration file as saved, or null.
    pKValue readConfig(const std::string& relative) const {
        auto value = api::util::loadJsonFromDisk(instanceFile(relative));
        return value ? *value : nullptr;
    }

    // A solution registered with the core, owned by the test.
    [[nodiscard]] std::shared_ptr<RecordingSolution> addSolution(
        const std::string& id, const std::string& baseJson = "{}") {
        auto solution = std::make_shared<RecordingSolution>(id, parseJson(baseJson));
        EXPECT_TRUE(api::solutions::addSolution(solution));
        return solution;
    }

    std::unique_ptr<InstanceControllerImpl> fromFile(const std::string& relative) {
        auto controller = std::make_unique<InstanceControllerImpl>();
        const auto result = controller->initializeFromFile(relative);
        EXPECT_TRUE(result) << relative << ": " << (result ? "" : result.error().message());
        return controller;
    }
    std::unique_ptr<InstanceControllerImpl> fromMemory(const std::string& json) {
        auto controller = std::make_unique<InstanceControllerImpl>();
        EXPECT_TRUE(controller->initializeFromMemory(parseJson(json))) << json;
        return controller;
    }

    TempDir root_;

private:
    std::string previousInstanceDir_;
};

// The automatic start and restart threads wait this long between attempts and passes.
constexpr auto kAutoPeriod = std::chrono::seconds(5);

// A configuration of the solution "sol" that holds every flag, so that nothing is written back.
inline std::string autoConfigJson(bool autoStart, bool autoRestart,
                                  const std::string& displayName = "cam") {
    std::string json = std::string(R"({"Solution": "sol", "ReadOnly": false,)") +
                       R"("SystemInstance": false, "AutoStart": )" +
                       (autoStart ? "true" : "false") + R"(, "AutoRestart": )" +
                       (autoRestart ? "true" : "false");
    if (!displayName.empty()) {
        json += R"(, "DisplayName": ")" + displayName + "\"";
    }
    return json + "}";
}

inline bool isError(const expected<void>& result, QXErrc code) {
    return !result && result.error() == make_error_code(code);
}

template <class T>
bool isError(const expected<T>& result, QXErrc code) {
    return !result && result.error() == make_error_code(code);
}

// A text value at a key of a saved or live configuration, or "" when there is none.
inline std::string textAt(const pKValue& config, const std::string& key) {
    if (!config) {
        return {};
    }
    const pKValue child = config->getChildIfSet(key);
    return child ? child->getValueOr<std::string>("") : std::string();
}

inline std::optional<bool> flagAt(const pKValue& config, const std::string& key) {
    if (!config) {
        return std::nullopt;
    }
    const pKValue child = config->getChildIfSet(key);
    if (!child) {
        return std::nullopt;
    }
    auto value = child->getValue<bool>();
    return value ? std::optional<bool>(*value) : std::nullopt;
}

inline bool hasKey(const pKValue& config, const std::string& key) {
    return config && config->getChildIfSet(key) != nullptr;
}

}  // namespace tavrin::qx::test
