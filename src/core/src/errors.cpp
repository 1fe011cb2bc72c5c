/*
 * Connects the runtime's error codes to the standard error_code machinery. A code is paired with a
 * single category object, and that category turns the number back into text when a message is
 * asked for.
 */
#include "qx/errors.h"

#include <string>

#include "immortal.h"

namespace tavrin::qx {
namespace {

// Gives null for a value without a case, which message() relies on to tell known codes from
// unknown ones. A new enumerator needs a case here, or its message falls back to the bare number.
const char* describe(QXErrc code) {
    switch (code) {
        case QXErrc::Success:
            return "Success";
        case QXErrc::LoadFailed:
            return "Load failed";
        case QXErrc::SaveFailed:
            return "Failed to save file";
        case QXErrc::NotAvailable:
            return "Not available";
        case QXErrc::OperationFailed:
            return "Operation failed";
        case QXErrc::FileNotFound:
            return "File not found";
        case QXErrc::HandlerNotFound:
            return "Handler not found";
        case QXErrc::InvalidArgument:
            return "Invalid argument";
        case QXErrc::NotLoaded:
            return "Instance not loaded";
        case QXErrc::AlreadyExists:
            return "Already exists";
        case QXErrc::FileExists:
            return "File already exists";
        case QXErrc::NotSupported:
            return "Not supported";
        case QXErrc::AlreadyInitialized:
            return "Already initialized";
        case QXErrc::AlreadyRunning:
            return "Already running";
        case QXErrc::BaseConfigMissing:
            return "Base configuration missing";
        case QXErrc::SolutionNotFound:
            return "Solution not found";
        case QXErrc::InstanceLoaded:
            return "Instance is loaded";
        case QXErrc::NotFound:
            return "Not found";
        case QXErrc::ReadOnly:
            return "Read only";
        case QXErrc::NotInitialized:
            return "Not initialized";
        case QXErrc::NoSolution:
            return "No solution";
        case QXErrc::NotInRegistry:
            return "Not in registry";
        case QXErrc::RuntimeNotRunning:
            return "Runtime not running";
    }
    return nullptr;
}

class QxCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "qx"; }

    std::string message(int value) const override {
        // Any integer can arrive, since an error_code stores a plain int. For example, 15 gives
        // "Invalid argument", while a number without a case gives "Unknown error " followed by
        // that number.
        if (const char* text = describe(static_cast<QXErrc>(value))) {
            return text;
        }
        return "Unknown error " + std::to_string(value);
    }
};

}  // namespace

const std::error_category& qx_category() noexcept {
    // Never destroyed: codes may still be compared while other statics are torn down.
    static internal::Immortal<QxCategory> category;
    // Standard categories compare by address, so every code must refer to this same object; a
    // second instance would make equal numbers compare unequal.
    return category.get();
}

std::error_code make_error_code(QXErrc code) noexcept {
    // The error_code keeps a pointer to the category, not a copy, so the category must outlive
    // every code.
    return {static_cast<int>(code), qx_category()};
}

}  // namespace tavrin::qx
