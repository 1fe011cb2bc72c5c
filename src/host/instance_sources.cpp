#include "instance_sources.h"

#include <algorithm>
#include <system_error>

namespace tavrin::qx {
namespace {

namespace fs = std::filesystem;

bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Links resolved, so that a file reached through another spelling of a folder is still known
// to lie inside it.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    const fs::path real = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : real;
}

fs::path instancesFolder(iface::Solution& solution) {
    return resolved(solution.getInstancePath());
}

// Empty unless `file` lies inside `folder`; both resolved.
fs::path relativeInside(const fs::path& folder, const fs::path& file) {
    const fs::path relative = file.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") {
        return {};
    }
    return relative;
}

InstanceSource managed(const fs::path& folder, const fs::path& relative) {
    return {InstanceSource::Kind::Managed, relative.generic_string(), folder.string(), ""};
}

// A file inside a solution's instances folder is that folder's to manage; any other is run
// from where it lies.
InstanceSource sourceOf(const SolutionSet& solutions, const fs::path& file) {
    const fs::path real = resolved(file);
    for (const auto& solution : solutions.solutions()) {
        const fs::path folder = instancesFolder(*solution);
        if (const fs::path inside = relativeInside(folder, real); !inside.empty()) {
            return managed(folder, inside);
        }
    }
    return {InstanceSource::Kind::External, file.string(), "", ""};
}

tl::expected<fs::path, std::string> locate(const SolutionSet& solutions, const fs::path& file) {
    if (isRegularFile(file)) {
        return file;
    }
    if (file.is_relative()) {
        for (const auto& solution : solutions.solutions()) {
            const fs::path candidate = fs::path(solution->getInstancePath()) / file;
            if (isRegularFile(candidate)) {
                return candidate;
            }
        }
    }
    return tl::unexpected("instance configuration '" + file.string() + "' does not exist");
}

// Group folders included; sorted, so that instances start in the same order every run.
std::vector<fs::path> configurationsIn(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code typeError;
        if (entry->is_regular_file(typeError) && entry->path().extension() == ".json") {
            files.push_back(relativeInside(folder, entry->path()));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<InstanceSource> everyConfiguration(const SolutionSet& solutions) {
    std::vector<InstanceSource> sources;
    for (const auto& solution : solutions.solutions()) {
        const fs::path folder = instancesFolder(*solution);
        const std::vector<fs::path> files = configurationsIn(folder);
        if (files.empty()) {
            sources.push_back(
                {InstanceSource::Kind::BaseConfig, "", folder.string(), solution->getId()});
        }
        for (const fs::path& file : files) {
            sources.push_back(managed(folder, file));
        }
    }
    return sources;
}

}  // namespace

std::string InstanceSource::describe() const {
    return kind == Kind::BaseConfig ? "the base configuration of " + solutionId : "'" + path + "'";
}

tl::expected<std::vector<InstanceSource>, std::string> findInstanceSources(
    const SolutionSet& solutions, const std::vector<fs::path>& files) {
    if (files.empty()) {
        return everyConfiguration(solutions);
    }
    std::vector<InstanceSource> sources;
    for (const fs::path& file : files) {
        const auto found = locate(solutions, file);
        if (!found) {
            return tl::unexpected(found.error());
        }
        sources.push_back(sourceOf(solutions, *found));
    }
    return sources;
}

}  // namespace tavrin::qx
