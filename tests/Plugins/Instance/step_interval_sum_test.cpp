/*
 * Compares StepIntervalSum, kept up to date by add and remove, with a plain float walk over the
 * same samples. The kept sum may decline to give a value, but a value it gives must match the walk
 * to the bit.
 */
#include "step_interval_sum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace tavrin::qx {
namespace {

constexpr std::size_t kWindow = 50;

// Goes from oldest to newest, since float addition rounds at each step and another order can give
// another result.
float orderedSum(const std::deque<float>& window) {
    float sum = 0.0F;
    for (const float sample : window) {
        sum += sample;
    }
    return sum;
}

// Stricter than ==, which takes 0.0 and -0.0 as equal.
bool sameBits(float left, float right) {
    return std::memcmp(&left, &right, sizeof(float)) == 0;
}

// Slides a window over `samples` as the step loop does; wherever the kept sum has a value it
// must be the ordered walk's value to the bit, and with `alwaysExact` it must have one.
void checkSlidingWindow(const std::vector<float>& samples, bool alwaysExact,
                        const std::string& name) {
    StepIntervalSum kept;
    std::deque<float> window;
    for (const float sample : samples) {
        window.push_back(sample);
        kept.add(sample);
        // The window briefly holds 51 samples, then the oldest leaves both sides, so at most 50
        // are compared.
        if (window.size() > kWindow) {
            kept.remove(window.front());
            window.pop_front();
        }
        const auto sum = kept.sum();
        if (alwaysExact) {
            ASSERT_TRUE(sum.has_value()) << name;
        }
        if (sum) {
            ASSERT_TRUE(sameBits(*sum, orderedSum(window))) << name << ": " << *sum;
        }
    }
}

// The fixed seed repeats the same samples on every run. Values above 2^24 are rounded to the
// nearest float by the cast.
std::vector<float> randomWholeMilliseconds(std::int64_t low, std::int64_t high, int count) {
    std::mt19937 generator(7);
    std::uniform_int_distribution<std::int64_t> pick(low, high);
    std::vector<float> samples;
    for (int made = 0; made < count; ++made) {
        samples.push_back(static_cast<float>(pick(generator)));
    }
    return samples;
}

TEST(StepIntervalSumTest, MatchesTheOrderedFloatSumOverASlidingWindow) {
    // A value is demanded only where sums stay far below 2^24 = 16,777,216: 50 samples of 40 give
    // 2,000, and 50 of 1,000 give 50,000. With pauses of 2,000,000, nine samples can already pass
    // it.
    const struct {
        std::string name;
        std::vector<float> samples;
        bool alwaysExact;
    } cases[] = {
        {"steps of a few ms", randomWholeMilliseconds(0, 40, 500), true},
        {"clock stepping back", randomWholeMilliseconds(-1000, 1000, 500), true},
        {"long pauses", randomWholeMilliseconds(0, 2'000'000, 500), false},
        {"beyond exact floats", randomWholeMilliseconds(0, 4'000'000'000, 200), false},
        // The ordered walk rounds 2^24 + 1 down to 2^24 twice; the integer sum would not.
        {"rounding walk", {16777216.0F, 1.0F, 1.0F, 3.0F}, false},
        {"fractions", {0.5F, 0.25F, 2.0F, 1.5F}, false},
    };
    for (const auto& testCase : cases) {
        checkSlidingWindow(testCase.samples, testCase.alwaysExact, testCase.name);
    }
}

// 20,000,000 lies above 2^24 and 0.5 is a fraction; either one alone withholds the value, so it
// returns only when both are gone.
TEST(StepIntervalSumTest, HasAValueAgainOnceLargeSamplesLeaveTheWindow) {
    StepIntervalSum kept;
    kept.add(3.0F);
    kept.add(20'000'000.0F);
    kept.add(0.5F);
    EXPECT_FALSE(kept.sum());
    kept.remove(20'000'000.0F);
    EXPECT_FALSE(kept.sum());
    kept.remove(0.5F);
    ASSERT_TRUE(kept.sum());
    EXPECT_EQ(*kept.sum(), 3.0F);
}

}  // namespace
}  // namespace tavrin::qx
