#pragma once

#include "qx/export.h"

namespace tavrin::qx::iface {

// A named part of an instance or a solution, kept in their module registries. Polymorphic so
// that an owner can tell what a module object is (an instance, for example).
class QX_API Module {
public:
    virtual ~Module();
    // Ends the module's work; a module without work to end keeps this empty body.
    virtual void stop() {}

protected:
    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
};

}  // namespace tavrin::qx::iface
