/*
 * Turns folders into solutions that the core can find by id, and takes them out again when the set
 * ends. Each folder passes through the same steps: reject files and repeats, have the factory make
 * the solution, check it, initialize it, register it and only then record it. The set's records
 * therefore hold only solutions it registered, which is what its destructor relies on.
 */
#include "solution_set.h"

#include <system_error>
#include <utility>

#include "console.h"
#include "qx/errors.h"
#include "qx/factory.h"
#include "qx/solutions.h"

namespace tavrin::qx {
namespace {

namespace fs = std::filesystem;

using SolutionFactory = api::factory::Factory<iface::Solution, const std::string&>;

// Built by appending: GCC 12 reports a false -Wrestrict overlap for a literal + std::string.
std::string quoted(const fs::path& path) {
    std::string text("'");
    text.append(path.string()).append("'");
    return text;
}

// Worker threads open the instance script at the solution's path as given, while the main
// script state resolves a relative one against the home directory: only an absolute path
// means the same file to both.
fs::path absoluteNormal(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

// True only for something that exists and is not a folder; a missing path passes here and is left
// to the solution's own path check.
bool isNonFolder(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error) && !fs::is_directory(path, error);
}

// Compares what the paths lead to, not their spelling, so "a", "./a" and a symbolic link to it all
// match. An error counts as different.
bool isSameFolder(const fs::path& one, const fs::path& other) {
    std::error_code error;
    return fs::equivalent(one, other, error);
}

// A missing base configuration is told apart from one with other errors by its error code, because
// only the latter needs the underlying message.
tl::expected<void, std::string> checkFolder(iface::Solution& solution, const fs::path& folder) {
    if (!solution.hasValidSolutionPath()) {
        return tl::unexpected("solution folder " + quoted(folder) + " does not exist");
    }
    if (auto base = solution.hasValidBaseConfig(); !base) {
        if (base.error() == make_error_code(QXErrc::BaseConfigMissing)) {
            return tl::unexpected("solution folder " + quoted(folder) + " has no base_config.json");
        }
        return tl::unexpected("cannot read the base configuration of " + quoted(folder) + ": " +
                              base.error().message());
    }
    return {};
}

}  // namespace

tl::expected<SolutionSet, std::string> SolutionSet::load(const std::vector<fs::path>& folders) {
    SolutionSet set;
    for (const fs::path& folder : folders) {
        // Returning here destroys the set, whose destructor unregisters the solutions added before
        // the failing folder.
        if (auto added = set.add(folder); !added) {
            return tl::unexpected(added.error());
        }
    }
    return set;
}

// The vector of a moved-from set is empty, so the set that load moves out of removes nothing here.
SolutionSet::~SolutionSet() {
    for (const auto& solution : solutions_) {
        (void)api::solutions::removeSolution(solution->getId());
    }
}

tl::expected<void, std::string> SolutionSet::add(const fs::path& folder) {
    if (isNonFolder(folder)) {
        return tl::unexpected(quoted(folder) + " is a file, not a solution folder");
    }
    for (const fs::path& loaded : folders_) {
        if (isSameFolder(loaded, folder)) {
            // The second spelling is shown only if it differs: "a" then "./a" ends with "(again as
            // './a')", while "a" twice does not.
            return tl::unexpected("solution folder " + quoted(loaded) + " is named twice" +
                                  (loaded == folder ? "" : " (again as " + quoted(folder) + ")"));
        }
    }
    auto made = SolutionFactory::create("DEFAULT", absoluteNormal(folder).string());
    if (!made) {
        return tl::unexpected("the plug-in made no solution: " + made.error().message());
    }
    const std::shared_ptr<iface::Solution> solution = std::move(*made);
    if (auto checked = checkFolder(*solution, folder); !checked) {
        return checked;
    }
    // Initializing comes before registering, so a solution that fails here is not added to the
    // core.
    if (auto initialized = solution->initialize(); !initialized) {
        return tl::unexpected("cannot load solution " + quoted(folder) + ": " +
                              initialized.error().message());
    }
    // A clash of ids stops before solutions_ is touched. Were the solution recorded first, the
    // destructor would also call removeSolution for it, with an id that belongs to another.
    if (auto added = api::solutions::addSolution(solution); !added) {
        return tl::unexpected("solution " + quoted(folder) + " has the id '" + solution->getId() +
                              "' of another solution folder");
    }
    // Both lists grow together and only on success, so equal indexes mean the same solution.
    solutions_.push_back(solution);
    folders_.push_back(folder);
    printLine("qxhost: solution " + solution->getName() + " (" + solution->getId() + ") from " +
              solution->getSolutionPath());
    return {};
}

}  // namespace tavrin::qx
