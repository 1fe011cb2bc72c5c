/*
 * Takes one configured instance from its source to a printed summary, through the plug-in's
 * controller. `open` makes a controller, initialises it, enters it in the registry and records its
 * name, and only then does a HostedController exist. `start` loads and starts the instance or
 * leaves that to the controller, and `stop` judges the run both before and after stopping it.
 * Failures in `open` and `start` come back as text, while `stop` prints its verdict itself.
 */
#include "hosted_controller.h"

#include <utility>

#include "console.h"
#include "instance_records.h"
#include "qx/errors.h"
#include "qx/factory.h"
#include "qx/instance_controller_registry.h"
#include "qx/kvalue.h"
#include "qx/system.h"

namespace tavrin::qx {
namespace {

using ControllerFactory = api::factory::Factory<iface::InstanceController>;

expected<void> initializeFrom(iface::InstanceController& controller, const InstanceSource& source) {
    switch (source.kind) {
        case InstanceSource::Kind::Managed:
            // Taken by the controller now and kept: each solution has instances of its own.
            api::system::setQxInstanceDir(source.instancesDir);
            return controller.initializeFromFile(source.path);
        case InstanceSource::Kind::External:
            return controller.initializeFromExternalFile(source.path);
        case InstanceSource::Kind::BaseConfig:
            api::system::setQxInstanceDir(source.instancesDir);
            // There is no configuration file in this case; a Map whose one entry names the
            // solution takes its place.
            return controller.initializeFromMemory(std::make_shared<KValue>(
                KValue::Map{{"Solution", std::make_shared<KValue>(source.solutionId)}}));
    }
    return unexpected(QXErrc::InvalidArgument);
}

std::string configurationText(const InstanceSource& source) {
    const std::string text = source.describe();
    return source.kind == InstanceSource::Kind::BaseConfig ? text
                                                           : "instance configuration " + text;
}

tl::expected<void, std::string> initialize(iface::InstanceController& controller,
                                           const InstanceSource& source) {
    const std::string what = configurationText(source);
    if (auto initialized = initializeFrom(controller, source); !initialized) {
        // Told apart from the other errors because the configuration itself could be read.
        if (initialized.error() == make_error_code(QXErrc::SolutionNotFound)) {
            return tl::unexpected(what + " names a solution that is not loaded");
        }
        return tl::unexpected("cannot read " + what + ": " + initialized.error().message());
    }
    // Without a solution the instance would have no script to run.
    if (!controller.getSolution()) {
        return tl::unexpected(what + " names no solution");
    }
    return {};
}

std::string instanceText(iface::InstanceController& controller, const InstanceSource& source) {
    const std::string id = controller.getInstanceId().toString();
    const std::string name = controller.getDisplayName();
    // Name "Main" with id "42" gives "Main (42) from ..."; a name equal to the id is printed once.
    return (name == id ? name : name + " (" + id + ")") + " from " + source.describe();
}

}  // namespace

// The monitor is given `*controller_`, as the parameter has been moved from by then. This relies
// on `controller_` being declared before `monitor_`.
HostedController::HostedController(std::shared_ptr<iface::InstanceController> controller)
    : controller_(std::move(controller)), monitor_(*controller_) {}

HostedController::~HostedController() {
    // Null after a move. `open` returns its object by moving it into the result, and without this
    // test the emptied one would fail here on its way out.
    if (controller_) {
        (void)InstanceControllerRegistry::remove(controller_->getInstanceId());
    }
}

tl::expected<HostedController, std::string> HostedController::open(const InstanceSource& source) {
    auto made = ControllerFactory::create("DEFAULT");
    if (!made) {
        return tl::unexpected("the plug-in made no instance controller: " + made.error().message());
    }
    const std::shared_ptr<iface::InstanceController> controller = std::move(*made);
    if (auto initialized = initialize(*controller, source); !initialized) {
        return tl::unexpected(initialized.error());
    }
    // Done before a HostedController exists: removal goes by id, so the destructor of one that was
    // refused would take the other instance out of the registry.
    if (!InstanceControllerRegistry::add(controller)) {
        return tl::unexpected(configurationText(source) + " has the id " +
                              controller->getInstanceId().toString() + " of another instance");
    }
    instance_records::setName(controller->getInstanceId().toString(), controller->getDisplayName());
    printLine("qxhost: instance " + instanceText(*controller, source));
    return HostedController(controller);
}

tl::expected<void, std::string> HostedController::start() {
    const std::string name = controller_->getDisplayName();
    // Set before anything can fail, so that after a failed load or start `stop` still goes through
    // the full stop and does not report "was not started".
    started_ = true;
    if (controller_->getAutoStart()) {
        printLine("qxhost: " + name + " starts automatically");
        return {};
    }
    // The instance handed back is let go at once: the controller waits for every other holder
    // when it unloads.
    if (const auto loaded = controller_->loadInstance(); !loaded) {
        return tl::unexpected("cannot load " + name + ": " + loaded.error().message());
    }
    if (auto started = controller_->startInstance(); !started) {
        return tl::unexpected("cannot start " + name + ": " + started.error().message());
    }
    return {};
}

bool HostedController::stop() {
    // Counts as success, since nothing ran that could have gone wrong.
    if (!started_) {
        printLine(monitor_.summary("was not started"));
        return true;
    }
    // Has to come before stopInstance, after which an instance that ended by itself could not be
    // told from one stopped here.
    if (!monitor_.finalLook()) {
        const auto error = monitor_.lastError();
        printLine(monitor_.summary("had stopped by itself" +
                                   (error ? " (last error: " + *error + ")" : std::string())));
        return false;
    }
    if (auto stopped = controller_->stopInstance(false); !stopped) {
        printLine(monitor_.summary("did not stop (" + stopped.error().message() + ")"));
        return false;
    }
    // An orderly stop is not enough: a fault the monitor has noted still makes the result false.
    if (const auto& fault = monitor_.fault()) {
        printLine(monitor_.summary("stopped, " + *fault));
        return false;
    }
    printLine(monitor_.summary("stopped"));
    return true;
}

std::string HostedController::displayName() const {
    return controller_->getDisplayName();
}

bool HostedController::mayStillRun() {
    // With automatic restart on this is true even while nothing is loaded, so the gap before a
    // restart does not look like the end.
    return controller_->isInstanceLoaded() || controller_->getAutoRestart();
}

}  // namespace tavrin::qx
