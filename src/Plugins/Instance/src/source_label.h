#pragma once

#include <string>

namespace tavrin::qx {

// "file:line" of the caller, the label a registered thread carries. The built-ins give the
// call site when used as default arguments, with both compilers and any standard library.
inline std::string sourceLabel(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return std::string(file) + ":" + std::to_string(line);
}

}  // namespace tavrin::qx
