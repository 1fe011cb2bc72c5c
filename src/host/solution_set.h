#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "qx/iface/solution.h"

namespace tavrin::qx {

// The solutions of one run, made by the plug-in from their folders and findable by id through
// the core while the set lives. The host is their only owner; controllers hold them weakly.
class SolutionSet {
public:
    // Stops at the first folder that cannot be loaded; the ones loaded before it are let go.
    static tl::expected<SolutionSet, std::string> load(
        const std::vector<std::filesystem::path>& folders);

    SolutionSet(SolutionSet&& other) noexcept = default;
    SolutionSet& operator=(SolutionSet&&) = delete;
    SolutionSet(const SolutionSet&) = delete;
    SolutionSet& operator=(const SolutionSet&) = delete;
    ~SolutionSet();

    const std::vector<std::shared_ptr<iface::Solution>>& solutions() const { return solutions_; }

private:
    SolutionSet() = default;

    tl::expected<void, std::string> add(const std::filesystem::path& folder);

    std::vector<std::shared_ptr<iface::Solution>> solutions_;
    // As named on the command line.
    std::vector<std::filesystem::path> folders_;
};

}  // namespace tavrin::qx
