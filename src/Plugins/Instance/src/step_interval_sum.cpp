#include "step_interval_sum.h"

#include <cmath>

namespace tavrin::qx {
namespace {

// The largest magnitude up to which a float holds every integer.
constexpr float kLargestExactInteger = 16777216.0F;

}  // namespace

bool StepIntervalSum::isExact(float sample) {
    return std::fabs(sample) <= kLargestExactInteger && sample == std::trunc(sample);
}

void StepIntervalSum::add(float sample) {
    if (!isExact(sample)) {
        ++inexactSamples_;
        return;
    }
    const auto whole = static_cast<std::int64_t>(sample);
    sum_ += whole;
    magnitudes_ += whole < 0 ? -whole : whole;
}

void StepIntervalSum::remove(float sample) {
    if (!isExact(sample)) {
        --inexactSamples_;
        return;
    }
    const auto whole = static_cast<std::int64_t>(sample);
    sum_ -= whole;
    magnitudes_ -= whole < 0 ? -whole : whole;
}

std::optional<float> StepIntervalSum::sum() const {
    if (inexactSamples_ != 0 || magnitudes_ > static_cast<std::int64_t>(kLargestExactInteger)) {
        return std::nullopt;
    }
    return static_cast<float>(sum_);
}

}  // namespace tavrin::qx
