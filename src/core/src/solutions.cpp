#include "qx/solutions.h"

#include "immortal.h"
#include "qx/iface/solution.h"
#include "weak_table.h"

namespace tavrin::qx::api::solutions {
namespace {

using SolutionTable = internal::WeakTable<std::string, iface::Solution>;

SolutionTable& table() {
    static internal::Immortal<SolutionTable> instance;
    return instance.get();
}

}  // namespace

expected<std::shared_ptr<iface::Solution>> getSolutionById(const std::string& id) {
    auto solution = table().find(id);
    if (!solution) {
        return unexpected(QXErrc::SolutionNotFound);
    }
    return solution;
}

expected<void> addSolution(const std::shared_ptr<iface::Solution>& solution) {
    if (!solution) {
        return unexpected(QXErrc::InvalidArgument);
    }
    if (table().add(solution->getId(), solution) == SolutionTable::Outcome::Taken) {
        return unexpected(QXErrc::AlreadyExists);
    }
    return {};
}

expected<void> removeSolution(const std::string& id) {
    if (!table().erase(id)) {
        return unexpected(QXErrc::SolutionNotFound);
    }
    return {};
}

void clear() {
    table().clear();
}

}  // namespace tavrin::qx::api::solutions
