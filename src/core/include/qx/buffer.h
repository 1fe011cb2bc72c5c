#pragma once

// Context buffers: two-dimensional blocks of numeric elements that the host hands to
// instances. The core's own buffers are zero-filled memory owned by the buffer object.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "qx/export.h"

namespace tavrin::qx {

enum class BufferDataType : int {
    UInt8 = 0,
    Int8 = 1,
    UInt16 = 2,
    Int16 = 3,
    Int32 = 4,
    Float32 = 5,
    Float64 = 6,
};

namespace iface {

class QX_API Buffer {
public:
    virtual ~Buffer();
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual BufferDataType dataType() const = 0;
    virtual const std::string& name() const = 0;
    virtual std::size_t sizeBytes() const = 0;
    virtual std::uint8_t* data() = 0;
    virtual const std::uint8_t* data() const = 0;

protected:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
};

}  // namespace iface

namespace api::buffer {

// Largest buffer createBuffer makes. Scripts choose the sizes, so they are bounded.
inline constexpr std::size_t kMaxBufferBytes = std::size_t{256} * 1024 * 1024;

// A new zero-filled buffer, or null unless width and height are positive, the type is a known
// data type and width * height * element size (computed without overflow) is at most
// kMaxBufferBytes. Null also when the memory cannot be had.
QX_API std::shared_ptr<iface::Buffer> createBuffer(int width, int height, BufferDataType type,
                                                   const std::string& name);

}  // namespace api::buffer
}  // namespace tavrin::qx
