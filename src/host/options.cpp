#include "options.h"

#include <array>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::qx {
namespace {

struct SeverityName {
    std::string_view name;
    plog::Severity severity;
};

// Whole words only: plog's own parser looks at the first letter, so "nonsense" would silence
// the log instead of being refused.
constexpr std::array kSeverityNames{
    SeverityName{"none", plog::none},       SeverityName{"fatal", plog::fatal},
    SeverityName{"error", plog::error},     SeverityName{"warning", plog::warning},
    SeverityName{"info", plog::info},       SeverityName{"debug", plog::debug},
    SeverityName{"verbose", plog::verbose},
};

tl::expected<plog::Severity, std::string> parseSeverity(std::string_view text) {
    for (const auto& entry : kSeverityNames) {
        if (entry.name == text) {
            return entry.severity;
        }
    }
    return tl::unexpected("unknown log level '" + std::string(text) +
                          "' (none, fatal, error, warning, info, debug or verbose)");
}

tl::expected<std::chrono::seconds, std::string> parseSeconds(std::string_view text) {
    int seconds = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || seconds < 0) {
        return tl::unexpected("--seconds takes a whole number of seconds, not '" +
                              std::string(text) + "'");
    }
    return std::chrono::seconds(seconds);
}

tl::expected<void, std::string> applyOption(HostOptions& options, std::string_view name,
                                            std::string_view value) {
    if (name == "--plugin") {
        options.pluginPath = value;
        return {};
    }
    if (name == "--seconds") {
        return parseSeconds(value).map([&](auto seconds) { options.runTime = seconds; });
    }
    return parseSeverity(value).map([&](auto severity) { options.logLevel = severity; });
}

bool takesValue(std::string_view name) {
    return name == "--plugin" || name == "--seconds" || name == "--log-level";
}

// An argument naming a JSON file is an instance configuration; any other is a solution folder.
tl::expected<void, std::string> applyPositionals(HostOptions& options,
                                                 const std::vector<std::string_view>& positionals) {
    for (const std::string_view positional : positionals) {
        const std::filesystem::path path(positional);
        (path.extension() == ".json" ? options.instanceFiles : options.solutionDirs)
            .push_back(path);
    }
    if (options.solutionDirs.empty()) {
        return tl::unexpected(std::string("no solution folder given"));
    }
    return {};
}

}  // namespace

tl::expected<HostOptions, std::string> parseHostOptions(int argc, const char* const* argv,
                                                        std::string defaultPluginPath) {
    HostOptions options;
    options.pluginPath = std::move(defaultPluginPath);
    std::vector<std::string_view> positionals;
    for (int index = 0; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "-h" || argument == "--help") {
            options.helpRequested = true;
            return options;
        }
        if (!argument.starts_with("-")) {
            positionals.push_back(argument);
            continue;
        }
        if (!takesValue(argument)) {
            return tl::unexpected("unknown option " + std::string(argument));
        }
        if (index + 1 == argc) {
            return tl::unexpected(std::string(argument) + " needs a value");
        }
        if (auto applied = applyOption(options, argument, argv[++index]); !applied) {
            return tl::unexpected(applied.error());
        }
    }
    return applyPositionals(options, positionals).map([&] { return std::move(options); });
}

std::string hostUsage(const std::string& program) {
    return "usage: " + program +
           " [--plugin PATH] [--seconds N] [--log-level LEVEL] SOLUTION_DIR... "
           "[INSTANCE_CONFIG_JSON...]\n";
}

std::string hostHelp(const std::string& program) {
    return hostUsage(program) +
           "Loads each solution folder and runs its instances for N seconds (default 5; 0 runs\n"
           "until SIGINT or SIGTERM), reporting each instance once a second. Without instance\n"
           "configurations on the command line every configuration in each solution's\n"
           "instances folder runs, and a solution that has none runs one instance on its base\n"
           "configuration. A relative configuration that does not exist as given is looked for\n"
           "in the solutions' instances folders.\n"
           "LEVEL: none, fatal, error, warning, info (default), debug or verbose.\n";
}

}  // namespace tavrin::qx
