/*
 * Hands out zero-filled byte buffers held in memory and keeps a count of those alive. A request is
 * turned into a byte size first, and a size of 0 stands for refusal, so nothing is allocated for
 * bad dimensions, an unknown type or too large a product. The count rises and falls with the
 * buffer objects themselves, whoever holds the last reference.
 */
#include "qx/buffer.h"

#include <atomic>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "qx/testing.h"

namespace tavrin::qx {
namespace {

std::atomic<std::size_t> liveBuffers{0};

class MemoryBuffer final : public iface::Buffer {
public:
    MemoryBuffer(int width, int height, BufferDataType type, std::string name,
                 std::size_t sizeBytes)
        : width_(width), height_(height), type_(type), name_(std::move(name)), bytes_(sizeBytes) {
        // Runs only after bytes_ has been allocated. When that allocation throws, neither this
        // body nor the destructor runs, so the count stays balanced.
        ++liveBuffers;
    }
    ~MemoryBuffer() override { --liveBuffers; }
    MemoryBuffer(const MemoryBuffer&) = delete;
    MemoryBuffer& operator=(const MemoryBuffer&) = delete;

    int width() const override { return width_; }
    int height() const override { return height_; }
    BufferDataType dataType() const override { return type_; }
    const std::string& name() const override { return name_; }
    std::size_t sizeBytes() const override { return bytes_.size(); }
    std::uint8_t* data() override { return bytes_.data(); }
    const std::uint8_t* data() const override { return bytes_.data(); }

private:
    const int width_;
    const int height_;
    const BufferDataType type_;
    const std::string name_;
    // Not resized after construction, so a pointer from data() holds as long as the buffer lives.
    std::vector<std::uint8_t> bytes_;
};

// Bytes per element; 0 for a value that names no data type (scripts pass plain integers).
std::size_t elementSize(BufferDataType type) {
    switch (type) {
        case BufferDataType::UInt8:
        case BufferDataType::Int8:
            return 1;
        case BufferDataType::UInt16:
        case BufferDataType::Int16:
            return 2;
        case BufferDataType::Int32:
        case BufferDataType::Float32:
            return 4;
        case BufferDataType::Float64:
            return 8;
    }
    return 0;
}

// width * height * element size, or 0 when a factor is not positive or the product is larger
// than kMaxBufferBytes.
std::size_t boundedSize(int width, int height, BufferDataType type) {
    const std::size_t element = elementSize(type);
    if (width <= 0 || height <= 0 || element == 0) {
        return 0;
    }
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    const std::size_t limit = api::buffer::kMaxBufferBytes;
    // Divides instead of multiplying first, so no product can wrap around; h and element are above
    // 0 here. With a limit of 100, 6 x 5 Float32 passes the first test (6 <= 20) but fails the
    // second (30 > 25).
    if (w > limit / h || w * h > limit / element) {
        return 0;
    }
    return w * h * element;
}

}  // namespace

namespace api::buffer {

std::shared_ptr<iface::Buffer> createBuffer(int width, int height, BufferDataType type,
                                            const std::string& name) {
    const std::size_t size = boundedSize(width, height, type);
    if (size == 0) {
        return nullptr;
    }
    // Running out of memory looks the same to the caller as a refused size: a null pointer.
    try {
        return std::make_shared<MemoryBuffer>(width, height, type, name, size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace api::buffer

std::size_t testing::liveBufferCount() noexcept {
    return liveBuffers.load();
}

}  // namespace tavrin::qx
