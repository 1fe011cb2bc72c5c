/*
 * Checks a bounded queue of records, each made of three texts and a value. Reads take the oldest
 * record, writes to a full sink push the oldest out and count it, and flushes are remembered
 * whether or not they discard. The last test lets several writers and a reader run at once and
 * balances the totals.
 */
#include "qx/sink.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tavrin::qx {
namespace {

pKValue number(int value) {
    return std::make_shared<KValue>(value);
}

// Gives -1 for an empty sink as well as for a value that is no number, so tests using it write
// only numbers from 0 up.
std::int64_t readNumber(Sink& sink) {
    auto value = sink.read();
    return value ? value->getValueOr<std::int64_t>(-1) : -1;
}

TEST(SinkTest, ReadsRecordsOldestFirstAndNullWhenEmpty) {
    Sink sink(false);
    sink.write("a", "b", number(1), "c");
    sink.write("d", "e", number(2), "f");

    auto first = sink.readRecord();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text1, "a");
    EXPECT_EQ(first->text2, "b");
    EXPECT_EQ(first->text3, "c");
    EXPECT_EQ(first->value->getValueOr<std::int64_t>(0), 1);
    EXPECT_EQ(readNumber(sink), 2);
    EXPECT_EQ(sink.read(), nullptr);
}

TEST(SinkTest, AFullSinkDropsItsOldestRecord) {
    Sink sink(true);
    // Two writes beyond the capacity push out 0 and 1, so the next number read is 2 and the
    // dropped count is 2.
    for (int i = 0; i < static_cast<int>(Sink::kCapacity) + 2; ++i) {
        sink.write("", "", number(i), "");
    }

    EXPECT_EQ(sink.size(), Sink::kCapacity);
    EXPECT_EQ(sink.droppedCount(), 2u);
    EXPECT_EQ(readNumber(sink), 2);
}

TEST(SinkTest, FlushDiscardsOnlyWhenAskedAndIsRecorded) {
    Sink sink(false);
    int instanceStandIn = 0;
    // Only the address matters: the test compares it with the recorded one, and there is no real
    // instance behind it to call.
    auto* instance = reinterpret_cast<iface::Instance*>(&instanceStandIn);
    sink.write("", "", number(1), "");
    EXPECT_EQ(sink.lastFlush().count, 0u);

    sink.flush(instance, false);
    EXPECT_EQ(sink.size(), 1u);
    EXPECT_EQ(sink.lastFlush().instance, instance);
    EXPECT_FALSE(sink.lastFlush().discard);

    // Both flushes are counted, the one that kept the records included, so the count ends at 2.
    sink.flush(nullptr, true);
    EXPECT_EQ(sink.size(), 0u);
    EXPECT_TRUE(sink.lastFlush().discard);
    EXPECT_EQ(sink.lastFlush().count, 2u);
}

TEST(SinkTest, ClearEmptiesTheSink) {
    Sink sink(true);
    sink.write("", "", number(1), "");

    sink.clear();

    EXPECT_EQ(sink.size(), 0u);
    EXPECT_EQ(sink.read(), nullptr);
}

// Every record must be either read or still queued: 4 writers times 200 make 800. The sum holds
// only while the sink drops nothing, so the total must stay within its capacity.
TEST(SinkTest, ConcurrentWritersAndAReaderLoseNothing) {
    constexpr int kWriters = 4;
    constexpr int kWritesEach = 200;
    Sink sink(true);
    std::size_t read = 0;
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&sink] {
                for (int i = 0; i < kWritesEach; ++i) {
                    sink.write("", "", number(i), "");
                }
            });
        }
        std::jthread reader([&] {
            for (int i = 0; i < kWriters * kWritesEach / 2; ++i) {
                // An attempt on an empty sink is not counted, so the number read may be anything
                // up to 400. Only this thread touches the counter until the threads are joined at
                // the end of the block.
                if (sink.read()) {
                    ++read;
                }
            }
        });
    }

    EXPECT_EQ(read + sink.size(), static_cast<std::size_t>(kWriters * kWritesEach));
}

}  // namespace
}  // namespace tavrin::qx
