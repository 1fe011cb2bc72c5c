#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "console.h"
#include "hosted_instance.h"
#include "instance_identity.h"
#include "options.h"
#include "plugin_loader.h"
#include "qx/log.h"
#include "run_loop.h"
#include "runtime_session.h"
#include "solution_folder.h"
#include "status_monitor.h"
#include "stop_signals.h"

namespace tavrin::qx {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Everything taken from disk before the plug-in is loaded, so that bad input is refused early.
struct HostInput {
    SolutionFolder folder;
    std::optional<std::filesystem::path> configFile;
    InstanceIdentity identity;
};

tl::expected<HostInput, std::string> readInput(const HostOptions& options) {
    auto folder = openSolutionFolder(options.solutionDir);
    if (!folder) {
        return tl::unexpected(folder.error());
    }
    HostInput input{*folder, std::nullopt, {}};
    if (options.instanceConfig) {
        auto found = findInstanceConfig(input.folder, *options.instanceConfig);
        if (!found) {
            return tl::unexpected(found.error());
        }
        input.configFile = *found;
    }
    auto identity = readInstanceIdentity(input.configFile);
    if (!identity) {
        return tl::unexpected(identity.error());
    }
    input.identity = *identity;
    return input;
}

tl::expected<void, std::string> attachLogging(const HostOptions& options) {
    api::log::init(options.logLevel, &consoleAppender());
    return loadPlugin(options.pluginPath, options.logLevel, &consoleAppender());
}

std::string describe(const InstanceIdentity& identity) {
    const std::string id = identity.id.toString();
    const std::string name = identity.displayName();
    return name == id ? name : name + " (" + id + ")";
}

std::string runTimeText(std::chrono::seconds runTime) {
    return runTime.count() == 0 ? "until interrupted"
                                : "for " + std::to_string(runTime.count()) + " s";
}

int runHostedInstance(const HostOptions& options, const HostInput& input,
                      const StopSignals& signals) {
    const RuntimeSession session(input.folder.root);
    auto hosted = HostedInstance::prepare(input.folder, input.identity, input.configFile);
    if (!hosted) {
        printError(hosted.error());
        return kExitFailure;
    }
    if (auto started = hosted->start(); !started) {
        printError(started.error());
        return kExitFailure;
    }
    printLine("qxhost: running " + describe(input.identity) + " of " + input.folder.root.string() +
              " " + runTimeText(options.runTime));
    StatusMonitor monitor(hosted->instance());
    const RunOutcome outcome = runInstance(hosted->instance(), monitor, signals, options.runTime);
    hosted->stop();
    printLine(monitor.summary(outcome.elapsed, outcome.reason));
    return outcome.instanceFailed ? kExitFailure : 0;
}

int hostMain(int argc, const char* const* argv, const StopSignals& signals) {
    const std::string program = std::filesystem::path(argv[0]).filename().string();
    const auto options = parseHostOptions(argc - 1, argv + 1, QX_DEFAULT_PLUGIN);
    if (!options) {
        printError(options.error());
        std::fputs(hostUsage(program).c_str(), stderr);
        return kExitUsage;
    }
    if (options->helpRequested) {
        std::fputs(hostHelp(program).c_str(), stdout);
        return 0;
    }
    const auto input = readInput(*options);
    if (!input) {
        printError(input.error());
        return kExitFailure;
    }
    if (auto attached = attachLogging(*options); !attached) {
        printError(attached.error());
        return kExitFailure;
    }
    return runHostedInstance(*options, *input, signals);
}

}  // namespace
}  // namespace tavrin::qx

int main(int argc, char** argv) {
    // Before anything can start a thread: every thread inherits the blocked stop signals.
    const tavrin::qx::StopSignals signals;
    try {
        return tavrin::qx::hostMain(argc, argv, signals);
    } catch (const std::exception& error) {
        tavrin::qx::printError(error.what());
        return EXIT_FAILURE;
    }
}
