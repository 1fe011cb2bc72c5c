#pragma once

#include "qx/export.h"

namespace tavrin::qx {

// The host's user-interface state of an instance. Opaque to the core and the plug-in, which
// only store and hand it back; the host derives its own state from it.
class QX_API UIState {
public:
    UIState() = default;
    virtual ~UIState();
    UIState(const UIState&) = delete;
    UIState& operator=(const UIState&) = delete;
};

}  // namespace tavrin::qx
