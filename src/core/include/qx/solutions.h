#pragma once

// The process-wide table of solutions, filled by the host and read by controllers. It holds
// solutions weakly: the host owns them, and an id whose solution has died is not found.

#include <memory>
#include <string>

#include "qx/errors.h"
#include "qx/export.h"

namespace tavrin::qx {

namespace iface {
class Solution;
}

namespace api::solutions {

// SolutionNotFound (29) for an unknown id or a solution that no longer lives.
QX_API expected<std::shared_ptr<iface::Solution>> getSolutionById(const std::string& id);

// Registers the solution under its getId(), read when it is added. InvalidArgument (15) for
// null; AlreadyExists (19) when a live solution has that id. A dead entry is replaced.
QX_API expected<void> addSolution(const std::shared_ptr<iface::Solution>& solution);
// SolutionNotFound (29) when nothing is registered under `id`.
QX_API expected<void> removeSolution(const std::string& id);
QX_API void clear();

}  // namespace api::solutions
}  // namespace tavrin::qx
