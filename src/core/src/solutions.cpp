#include "qx/solutions.h"

#include <map>
#include <mutex>
#include <utility>

#include "immortal.h"
#include "qx/iface/solution.h"

namespace tavrin::qx::api::solutions {
namespace {

struct SolutionTable {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<iface::Solution>> byId;
};

SolutionTable& table() {
    static internal::Immortal<SolutionTable> instance;
    return instance.get();
}

// Compares without taking a strong reference: a strong reference dropped here could be the
// last one and run the solution's destructor under the table's lock.
bool sameOwner(const std::weak_ptr<iface::Solution>& held,
               const std::shared_ptr<iface::Solution>& solution) {
    return !held.owner_before(solution) && !solution.owner_before(held);
}

}  // namespace

expected<std::shared_ptr<iface::Solution>> getSolutionById(const std::string& id) {
    std::shared_ptr<iface::Solution> solution;
    {
        std::lock_guard lock(table().mutex);
        if (auto found = table().byId.find(id); found != table().byId.end()) {
            solution = found->second.lock();
        }
    }
    if (!solution) {
        return unexpected(QXErrc::SolutionNotFound);
    }
    return solution;
}

expected<void> addSolution(const std::shared_ptr<iface::Solution>& solution) {
    if (!solution) {
        return unexpected(QXErrc::InvalidArgument);
    }
    const std::string id = solution->getId();
    std::lock_guard lock(table().mutex);
    auto [entry, inserted] = table().byId.try_emplace(id, solution);
    if (inserted) {
        return {};
    }
    if (!entry->second.expired() && !sameOwner(entry->second, solution)) {
        return unexpected(QXErrc::AlreadyExists);
    }
    entry->second = solution;
    return {};
}

expected<void> removeSolution(const std::string& id) {
    std::lock_guard lock(table().mutex);
    if (table().byId.erase(id) == 0) {
        return unexpected(QXErrc::SolutionNotFound);
    }
    return {};
}

void clear() {
    std::lock_guard lock(table().mutex);
    table().byId.clear();
}

}  // namespace tavrin::qx::api::solutions
