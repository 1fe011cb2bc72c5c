#pragma once

// Profiler hooks. No profiler is linked into this runtime, so they do nothing.

namespace tracy {

inline void SetThreadName(const char* /*name*/) {}

}  // namespace tracy
