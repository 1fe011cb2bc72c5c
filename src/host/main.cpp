#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "console.h"
#include "default_plugin.h"
#include "hosted_instances.h"
#include "instance_sources.h"
#include "options.h"
#include "plugin_loader.h"
#include "qx/log.h"
#include "run_loop.h"
#include "runtime_session.h"
#include "solution_set.h"
#include "stop_signals.h"

namespace tavrin::qx {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The loggers pass errors on whatever the level, so that the appender can keep each instance's
// last error for its status; it shows only what the level asks for.
tl::expected<void, std::string> attachLogging(const HostOptions& options) {
    showRecordsUpTo(options.logLevel);
    const plog::Severity passed = std::max(options.logLevel, plog::error);
    api::log::init(passed, &logAppender());
    return loadPlugin(options.pluginPath, passed, &logAppender());
}

std::string runTimeText(std::chrono::seconds runTime) {
    return runTime.count() == 0 ? "until interrupted"
                                : "for " + std::to_string(runTime.count()) + " s";
}

std::string secondsText(std::chrono::milliseconds elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(elapsed).count());
    return text;
}

std::string instanceCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " instance" : " instances");
}

// Declared in the order of their dependence, so that they end in the order the runtime needs:
// the instances (and the plug-in's threads that could reach them) first, then the solutions,
// then the core's services.
int runSolutions(const HostOptions& options, StopSignals& signals) {
    const RuntimeSession session;
    const auto solutions = SolutionSet::load(options.solutionDirs);
    if (!solutions) {
        printError(solutions.error());
        return kExitFailure;
    }
    const auto sources = findInstanceSources(*solutions, options.instanceFiles);
    if (!sources) {
        printError(sources.error());
        return kExitFailure;
    }
    HostedInstances instances(signals);
    if (auto started = instances.start(*sources); !started) {
        printError(started.error());
        return kExitFailure;
    }
    if (const auto signal = signals.received()) {
        printLine("qxhost: stopping during start-up (interrupted by " + signalName(*signal) + ")");
        return instances.stopAll() ? 0 : kExitFailure;
    }
    printLine("qxhost: running " + instanceCount(instances.size()) + " " +
              runTimeText(options.runTime));
    const RunOutcome outcome = runInstances(instances, signals, options.runTime);
    printLine("qxhost: stopping after " + secondsText(outcome.elapsed) + " (" + outcome.reason +
              ")");
    return instances.stopAll() ? 0 : kExitFailure;
}

int hostMain(int argc, const char* const* argv, StopSignals& signals) {
    const std::string program = std::filesystem::path(argv[0]).filename().string();
    const auto options = parseHostOptions(argc - 1, argv + 1, defaultPluginPath());
    if (!options) {
        printError(options.error());
        std::fputs(hostUsage(program).c_str(), stderr);
        return kExitUsage;
    }
    if (options->helpRequested) {
        std::fputs(hostHelp(program).c_str(), stdout);
        return 0;
    }
    if (options->versionRequested) {
        printLine(program + " " + QX_HOST_VERSION);
        return 0;
    }
    signals.setStopTimeout(options->stopTimeout);
    if (auto attached = attachLogging(*options); !attached) {
        printError(attached.error());
        return kExitFailure;
    }
    return runSolutions(*options, signals);
}

}  // namespace
}  // namespace tavrin::qx

int main(int argc, char** argv) {
    try {
        // Before anything can start a thread: every thread inherits the blocked stop signals.
        tavrin::qx::StopSignals signals;
        const int status = tavrin::qx::hostMain(argc, argv, signals);
        // Whatever else happened, a stopped service reports the signal that stopped it.
        const auto signal = signals.received();
        return signal ? 128 + *signal : status;
    } catch (const std::exception& error) {
        tavrin::qx::printError(error.what());
        return EXIT_FAILURE;
    }
}
