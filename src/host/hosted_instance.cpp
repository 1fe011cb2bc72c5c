#include "hosted_instance.h"

#include <chrono>
#include <thread>
#include <utility>

#include "qx/events.h"
#include "qx/factory.h"
#include "qx/kvdict.h"
#include "qx/thread.h"
#include "qx/uuid.h"

namespace tavrin::qx {
namespace {

using TreeFactory = api::factory::Factory<iface::KVDict>;
using InstanceFactory = api::factory::Factory<iface::Instance, const Uuid&, const std::string&,
                                              const std::shared_ptr<iface::KVDict>&>;

constexpr const char* kImplementation = "DEFAULT";
constexpr std::chrono::milliseconds kDetachedPoll{5};

tl::expected<std::shared_ptr<iface::Instance>, std::string> makeInstance(
    const InstanceIdentity& identity) {
    auto tree = TreeFactory::create(kImplementation);
    if (!tree) {
        return tl::unexpected("cannot make a configuration tree: " + tree.error().message());
    }
    auto made = InstanceFactory::create(kImplementation, identity.id, identity.storedName, *tree);
    if (!made) {
        return tl::unexpected("the plug-in made no instance: " + made.error().message());
    }
    return std::move(*made);
}

tl::expected<void, std::string> configure(iface::Instance& instance, const SolutionFolder& folder,
                                          const std::optional<std::filesystem::path>& configFile) {
    if (configFile) {
        if (auto loaded = instance.loadConfig(configFile->string()); !loaded) {
            return tl::unexpected("cannot load instance configuration '" + configFile->string() +
                                  "': " + loaded.error().message());
        }
        return {};
    }
    if (auto loaded = instance.config()->loadFromFile(folder.baseConfig.string()); !loaded) {
        return tl::unexpected("cannot load '" + folder.baseConfig.string() +
                              "': " + loaded.error().message());
    }
    return {};
}

void waitForDetachedThreads() {
    while (api::thread::detachedThreadCount.load() > 0) {
        std::this_thread::sleep_for(kDetachedPoll);
    }
}

}  // namespace

HostedInstance::HostedInstance(std::shared_ptr<iface::Instance> instance)
    : instance_(std::move(instance)) {}

HostedInstance::~HostedInstance() {
    if (!instance_) {
        return;
    }
    stop();
    waitForDetachedThreads();
    instance_.reset();
}

tl::expected<HostedInstance, std::string> HostedInstance::prepare(
    const SolutionFolder& folder, const InstanceIdentity& identity,
    const std::optional<std::filesystem::path>& configFile) {
    auto made = makeInstance(identity);
    if (!made) {
        return tl::unexpected(made.error());
    }
    HostedInstance hosted(std::move(*made));
    iface::Instance& instance = hosted.instance();
    if (auto initialized = instance.initialize(); !initialized) {
        return tl::unexpected("cannot initialise the instance: " + initialized.error().message());
    }
    instance.setName(identity.displayName());
    // Before the configuration: without a solution path, loading a configuration file takes
    // the file's own folder as the solution's and misses the base configuration.
    instance.setSolutionPath(folder.root.string());
    if (auto configured = configure(instance, folder, configFile); !configured) {
        return tl::unexpected(configured.error());
    }
    if (auto loaded = instance.loadLuaScript(folder.instanceScript.string()); !loaded) {
        return tl::unexpected("cannot load the instance script '" + folder.instanceScript.string() +
                              "': " + loaded.error().message());
    }
    return hosted;
}

tl::expected<void, std::string> HostedInstance::start() {
    if (auto started = instance_->start(); !started) {
        return tl::unexpected("the instance did not start: " + started.error().message());
    }
    // Each worker sets Running before it reports to the script that made it, and a worker that
    // fails to come up pauses the instance; either way onStartInstance has returned by now.
    if (instance_->isPaused()) {
        return tl::unexpected(
            std::string("a worker of the instance script failed to start (see the log above)"));
    }
    if (instance_->getState() == InstanceState::Starting) {
        return tl::unexpected(std::string("the instance script started no worker"));
    }
    return {};
}

void HostedInstance::stop() {
    if (instance_->isRunning()) {
        instance_->stop();
    }
    // Events posted before the stop still reach the instance's event workers. Once they are
    // delivered the instance's values are final, and no delivery can hold it when it goes.
    (void)api::events::drain();
}

}  // namespace tavrin::qx
