#include "qx/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace tavrin::qx {
namespace {

TEST(BufferTest, MakesAZeroFilledBufferOfTheAskedShape) {
    auto buffer = api::buffer::createBuffer(3, 2, BufferDataType::Int16, "depth");

    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->width(), 3);
    EXPECT_EQ(buffer->height(), 2);
    EXPECT_EQ(buffer->dataType(), BufferDataType::Int16);
    EXPECT_EQ(buffer->name(), "depth");
    ASSERT_EQ(buffer->sizeBytes(), 12u);
    EXPECT_TRUE(std::all_of(buffer->data(), buffer->data() + 12, [](auto b) { return b == 0; }));
}

TEST(BufferTest, RefusesSizesAndTypesItCannotMake) {
    struct Case {
        int width;
        int height;
        int type;
    };
    const Case cases[] = {
        {0, 1, 0},              // no width
        {1, 0, 0},              // no height
        {-4, -4, 0},            // negative factors with a positive product
        {1, 1, 7},              // past the last data type
        {1, 1, -1},             // before the first data type
        {INT_MAX, INT_MAX, 6},  // product beyond any size
        {16384, 16384, 4},      // 1 GiB
        {16385, 16384, 0},      // one row past the limit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            api::buffer::createBuffer(c.width, c.height, static_cast<BufferDataType>(c.type), "b"),
            nullptr)
            << c.width << " x " << c.height << " of type " << c.type;
    }
}

}  // namespace
}  // namespace tavrin::qx
