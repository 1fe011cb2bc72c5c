#pragma once

#include <memory>

#include "qx/kvdict.h"

namespace tavrin::qx::internal {

// The core's "DEFAULT" tree implementation.
std::unique_ptr<iface::KVDict> createDefaultTree();

}  // namespace tavrin::qx::internal
