#pragma once

#include <cctype>

namespace plog {

// A record passes a logger when its severity is at most the logger's maximum, so
// `none` always passes and `verbose` passes only the most talkative logger.
enum Severity { none = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, verbose = 6 };

inline const char* severityToString(Severity severity) {
    switch (severity) {
        case fatal:
            return "FATAL";
        case error:
            return "ERROR";
        case warning:
            return "WARN";
        case info:
            return "INFO";
        case debug:
            return "DEBUG";
        case verbose:
            return "VERB";
        default:
            return "NONE";
    }
}

// Matches on the first letter only, case-insensitively; anything else is `none`.
inline Severity severityFromString(const char* text) {
    switch (text ? std::toupper(static_cast<unsigned char>(*text)) : 0) {
        case 'F':
            return fatal;
        case 'E':
            return error;
        case 'W':
            return warning;
        case 'I':
            return info;
        case 'D':
            return debug;
        case 'V':
            return verbose;
        default:
            return none;
    }
}

}  // namespace plog
