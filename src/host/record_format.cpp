/*
 * Builds the text of a log line from a plog record: time, padded severity, thread id, optional
 * instance, place and message. The place comes from a full function name in two passes: template
 * arguments go first, so that a "::" inside them cannot split the name, then the rest is cut at
 * "::" and the last one or two parts are kept.
 */
#include "record_format.h"

#include <plog/Severity.h>
#include <plog/Util.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

namespace tavrin::qx {
namespace {

// Keeps only characters outside angle brackets, counting nesting: "Map<Pair<a::B>>::get" becomes
// "Map::get". A '>' with no open bracket leaves the depth at 0, so the text after it is still
// kept.
std::string withoutTemplateArguments(std::string_view name) {
    std::string plain;
    int depth = 0;
    for (const char c : name) {
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            depth = depth > 0 ? depth - 1 : 0;
        } else if (depth == 0) {
            plain += c;
        }
    }
    return plain;
}

// Splits at "::" and skips empty parts and those opening with '{', such as "{anonymous}". The
// parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> meaningfulParts(std::string_view name) {
    std::vector<std::string_view> parts;
    while (!name.empty()) {
        const std::size_t end = name.find("::");
        const std::string_view part = name.substr(0, end);
        if (!part.empty() && !part.starts_with('{')) {
            parts.push_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        name.remove_prefix(end + 2);
    }
    return parts;
}

// The tm struct counts years from 1900 and months from 0, hence the two additions; milliseconds
// come from the record, as tm has none.
std::string timestamp(const plog::util::Time& time) {
    tm local{};
    plog::util::localtime_s(&local, &time.time);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(time.millitm));
    return text;
}

// Resizing pads or cuts to five characters, so "INFO" gains one space and the columns after it
// line up.
std::string paddedSeverity(plog::Severity severity) {
    std::string name = plog::severityToString(severity);
    name.resize(5, ' ');
    return name;
}

}  // namespace

std::string shortFunctionName(std::string_view function) {
    const std::string plain = withoutTemplateArguments(function);
    const std::vector<std::string_view> parts = meaningfulParts(plain);
    // A name made only of skipped parts, such as "{anonymous}", is returned as it stands rather
    // than as nothing.
    if (parts.empty()) {
        return plain;
    }
    // Class names start with a capital, namespaces do not.
    const std::string_view owner = parts.size() > 1 ? parts[parts.size() - 2] : "";
    // "tavrin::qx::{anonymous}::Worker::step" leaves Worker before step and gives "Worker::step";
    // "tavrin::qx::loadPlugin" has qx there and gives "loadPlugin". The cast matters because
    // isupper is undefined for negative char values.
    if (owner.empty() || std::isupper(static_cast<unsigned char>(owner.front())) == 0) {
        return std::string(parts.back());
    }
    return std::string(owner) + "::" + std::string(parts.back());
}

std::string formatRecord(const plog::Record& record, std::string_view instance) {
    std::string line = timestamp(record.getTime()) + " " + paddedSeverity(record.getSeverity()) +
                       " [" + std::to_string(record.getTid()) + "] ";
    if (!instance.empty()) {
        line += "[" + std::string(instance) + "] ";
    }
    line += "[" + shortFunctionName(record.getFunc()) + "@" + std::to_string(record.getLine()) +
            "] " + record.getMessage() + "\n";
    return line;
}

std::string_view firstLine(std::string_view message) {
    // With no newline, find gives npos and substr returns the whole message.
    return message.substr(0, message.find('\n'));
}

}  // namespace tavrin::qx
