#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "qx/export.h"

namespace tavrin::qx {

// An instance identifier: 16 bytes, byte 0 first, in the order the text form shows them.
// The operations are compiled into both the core and the plug-in.
class QX_API Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    Uuid() = default;
    // Explicit, so that a text never silently becomes an id (for example an optional id
    // argument). A text in which a dash splits a pair of digits gives the nil id.
    explicit Uuid(const std::string& text);
    explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

    const Bytes& bytes() const noexcept { return bytes_; }
    std::string toString() const;
    bool isNil() const noexcept;

    static Uuid randomUuid();
    static bool isHexString(const std::string& text);

private:
    Bytes bytes_{};
};

// Byte-wise; ordering compares unsigned bytes from byte 0, so ordered maps of ids run in the
// order of their text forms.
QX_API bool operator==(const Uuid& lhs, const Uuid& rhs) noexcept;
QX_API bool operator<(const Uuid& lhs, const Uuid& rhs) noexcept;

}  // namespace tavrin::qx

template <>
struct std::hash<tavrin::qx::Uuid> {
    QX_API std::size_t operator()(const tavrin::qx::Uuid& id) const noexcept;
};
