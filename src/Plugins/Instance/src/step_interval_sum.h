#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavrin::qx {

// The sum of a window of step intervals exactly as adding its samples as floats from the oldest
// to the newest gives it, kept up to date as samples come and go instead of walking the window
// on every step.
//
// Samples are whole milliseconds, so they are integer-valued floats. While the magnitudes of
// the samples in the window add up to at most 2^24, every partial sum of that walk is an
// integer that a float holds exactly, so each addition is exact and the walk's result is the
// integer sum of the samples. Outside that bound (or for a sample that is not a whole number)
// there is no exact sum, and the caller walks the window.
//
// Inline: it runs on every step.
class StepIntervalSum {
public:
    void add(float sample) {
        if (!isExact(sample)) {
            ++inexactSamples_;
            return;
        }
        const auto whole = static_cast<std::int64_t>(sample);
        sum_ += whole;
        magnitudes_ += whole < 0 ? -whole : whole;
    }

    void remove(float sample) {
        if (!isExact(sample)) {
            --inexactSamples_;
            return;
        }
        const auto whole = static_cast<std::int64_t>(sample);
        sum_ -= whole;
        magnitudes_ -= whole < 0 ? -whole : whole;
    }

    std::optional<float> sum() const {
        if (inexactSamples_ != 0 || magnitudes_ > kLargestExactInteger) {
            return std::nullopt;
        }
        return static_cast<float>(sum_);
    }

private:
    // The largest magnitude up to which a float holds every integer.
    static constexpr std::int64_t kLargestExactInteger = std::int64_t{1} << 24;

    // In range first, so that the conversion to an integer is defined; NaN fails both tests.
    static bool isExact(float sample) {
        constexpr auto kBound = static_cast<float>(kLargestExactInteger);
        return sample >= -kBound && sample <= kBound &&
               static_cast<float>(static_cast<std::int64_t>(sample)) == sample;
    }

    std::int64_t sum_ = 0;
    std::int64_t magnitudes_ = 0;
    std::size_t inexactSamples_ = 0;
};

}  // namespace tavrin::qx
