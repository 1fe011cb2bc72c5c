#pragma once

#include <plog/Severity.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace tavrin::qx {

struct HostOptions {
    std::string pluginPath;
    // Zero runs the instances until a stop signal.
    std::chrono::seconds runTime{0};
    // How long a stop may take before the host ends at once; zero for no limit.
    std::chrono::seconds stopTimeout{10};
    plog::Severity logLevel = plog::info;
    std::vector<std::filesystem::path> solutionDirs;
    // When given, only these run; otherwise every configuration of every solution does.
    std::vector<std::filesystem::path> instanceFiles;
    bool helpRequested = false;
    bool versionRequested = false;
};

// The command line without the program name; an error is a message for the user.
tl::expected<HostOptions, std::string> parseHostOptions(int argc, const char* const* argv,
                                                        std::string defaultPluginPath);

// The one-line synopsis, and the synopsis with what the host does.
std::string hostUsage(const std::string& program);
std::string hostHelp(const std::string& program);

}  // namespace tavrin::qx
