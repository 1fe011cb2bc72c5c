#pragma once

#include <cstdint>
#include <system_error>
#include <type_traits>

#include <tl/expected.hpp>

#include "qx/export.h"

namespace tavrin::qx {

// Stored as 32 bits by callers that keep a code in a table (0 means success).
// SaveFailed is the core's own addition for a file that could not be written.
enum class QXErrc : std::int32_t {
    Success = 0,
    LoadFailed = 1,
    SaveFailed = 2,
    NotAvailable = 4,
    OperationFailed = 6,
    FileNotFound = 9,
    HandlerNotFound = 13,
    InvalidArgument = 15,
    NotLoaded = 16,
    AlreadyExists = 19,
    FileExists = 21,
    NotSupported = 23,
    AlreadyInitialized = 24,
    AlreadyRunning = 25,
    BaseConfigMissing = 26,
    SolutionNotFound = 29,
    InstanceLoaded = 30,
    NotFound = 31,
    ReadOnly = 32,
    NotInitialized = 33,
    NoSolution = 40,
    NotInRegistry = 42,
    RuntimeNotRunning = 76,
};

// The one category object lives in the core library: std::error_code compares categories by
// address, so a second copy in another module would make equal codes compare unequal.
// Its name is "qx"; a value without an enumerator reads "Unknown error <n>".
QX_API const std::error_category& qx_category() noexcept;

QX_API std::error_code make_error_code(QXErrc code) noexcept;

template <class T>
using expected = tl::expected<T, std::error_code>;

inline tl::unexpected<std::error_code> unexpected(QXErrc code) {
    return tl::unexpected<std::error_code>(make_error_code(code));
}

// Passes on an error received from elsewhere unchanged.
inline tl::unexpected<std::error_code> unexpected(std::error_code code) {
    return tl::unexpected<std::error_code>(code);
}

}  // namespace tavrin::qx

template <>
struct std::is_error_code_enum<tavrin::qx::QXErrc> : std::true_type {};
