#include "options.h"

#include <array>
#include <charconv>
#include <filesystem>
#include <optional>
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

tl::expected<std::chrono::seconds, std::string> parseSeconds(std::string_view name,
                                                             std::string_view text) {
    int seconds = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc() || end != text.data() + text.size() || seconds < 0) {
        return tl::unexpected(std::string(name) + " takes a whole number of seconds, not '" +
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
        return parseSeconds(name, value).map([&](auto seconds) { options.runTime = seconds; });
    }
    if (name == "--stop-timeout") {
        return parseSeconds(name, value).map([&](auto seconds) { options.stopTimeout = seconds; });
    }
    return parseSeverity(value).map([&](auto severity) { options.logLevel = severity; });
}

bool takesValue(std::string_view name) {
    return name == "--plugin" || name == "--seconds" || name == "--stop-timeout" ||
           name == "--log-level";
}

struct NamedValue {
    std::string_view name;
    std::optional<std::string_view> value;
};

// "--name=value", or a bare name whose value, if it takes one, is the next argument.
NamedValue splitOption(std::string_view argument) {
    const std::size_t equals = argument.find('=');
    if (!argument.starts_with("--") || equals == std::string_view::npos) {
        return {argument, std::nullopt};
    }
    return {argument.substr(0, equals), argument.substr(equals + 1)};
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
    bool optionsEnded = false;
    for (int index = 0; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (optionsEnded || argument == "-" || !argument.starts_with("-")) {
            positionals.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "-h" || argument == "--help") {
            options.helpRequested = true;
            return options;
        }
        if (argument == "--version") {
            options.versionRequested = true;
            return options;
        }
        const auto [name, inlineValue] = splitOption(argument);
        if (!takesValue(name)) {
            return tl::unexpected("unknown option " + std::string(name));
        }
        if (!inlineValue && index + 1 == argc) {
            return tl::unexpected(std::string(name) + " needs a value");
        }
        const std::string_view value = inlineValue ? *inlineValue : argv[++index];
        if (auto applied = applyOption(options, name, value); !applied) {
            return tl::unexpected(applied.error());
        }
    }
    return applyPositionals(options, positionals).map([&] { return std::move(options); });
}

std::string hostUsage(const std::string& program) {
    return "usage: " + program +
           " [--plugin PATH] [--seconds N] [--stop-timeout N] [--log-level LEVEL] [--]\n"
           "       SOLUTION_DIR... [INSTANCE_CONFIG_JSON...]\n";
}

std::string hostHelp(const std::string& program) {
    return hostUsage(program) +
           "Loads each solution folder and runs its instances until stopped, or for N seconds\n"
           "with --seconds, reporting each instance once a second on standard output; log\n"
           "records go to standard error. Without instance configurations on the command line\n"
           "every configuration in each solution's instances folder runs, and a solution that\n"
           "has none runs one instance on its base configuration. A relative configuration that\n"
           "does not exist as given is looked for in the solutions' instances folders.\n"
           "SIGINT, SIGTERM or SIGHUP stops every instance; a second one, or a stop that takes\n"
           "longer than the stop timeout (default 10 s; 0 waits as long as it takes), ends the\n"
           "host at once.\n"
           "LEVEL: none, fatal, error, warning, info (default), debug or verbose.\n"
           "Options take their value as --name value or --name=value; -- ends the options.\n"
           "--version prints the host's version.\n"
           "Exit status: 0 after a clean run; 1 when something could not be loaded or started,\n"
           "an instance stopped by itself, failed or was paused by an error, or a stop timed out\n"
           "with no signal; 2 on a bad command line; 128 + the number of the stop signal (130\n"
           "SIGINT, 143 SIGTERM, 129 SIGHUP; of the second one when it ended the stop).\n";
}

}  // namespace tavrin::qx
