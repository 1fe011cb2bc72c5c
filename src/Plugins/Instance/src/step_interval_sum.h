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
class StepIntervalSum {
public:
    void add(float sample);
    void remove(float sample);
    std::optional<float> sum() const;

private:
    static bool isExact(float sample);

    std::int64_t sum_ = 0;
    std::int64_t magnitudes_ = 0;
    std::size_t inexactSamples_ = 0;
};

}  // namespace tavrin::qx
