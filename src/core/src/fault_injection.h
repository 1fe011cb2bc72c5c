#pragma once

// The core's side of qx/testing.h: core calls ask here whether a test armed a fault.

#include <memory>
#include <optional>

#include "qx/errors.h"
#include "qx/testing.h"

namespace tavrin::qx::internal {

// The error armed for this call, or success. A matching call uses up one of a limited fault.
expected<void> injectedFault(testing::CoreCall call,
                             std::optional<ThreadType> threadType = std::nullopt);

using SharedStopInstanceHook = std::shared_ptr<const testing::StopInstanceHook>;

// The hook armed with testing::setStopInstanceHook, or null.
SharedStopInstanceHook stopInstanceHook();

}  // namespace tavrin::qx::internal
