/*
 * Watches one instance through its controller and turns what it sees into status and summary
 * lines. Each look drains the output sink, copies the scalar state values and judges whether the
 * instance has gone wrong, storing the results in members. The status line describes a fresh look,
 * while the summary uses what the looks so far have left, so it can still be written after the
 * instance is unloaded.
 */
#include "status_monitor.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "instance_records.h"
#include "qx/kvalue.h"
#include "qx/kvdict.h"
#include "qx/sink.h"

namespace tavrin::qx {
namespace {

using NamedValue = std::pair<std::string, std::string>;

// Strings are shown bare; other values use their JSON form, so the text abc has no quotes and a
// boolean reads true.
std::string scalarText(const KValue& value) {
    if (const auto text = value.getValue<std::string>()) {
        return *text;
    }
    return value.toJson().dump();
}

// Walks maps depth first and joins the keys with slashes: {"a":{"b":1}} gives the name "a/b" with
// the text "1". Lists, undefined values and null children are left out.
void collectScalars(const KValue& node, const std::string& path, std::vector<NamedValue>& out) {
    if (const KValue::Map* children = node.getMap()) {
        for (const auto& [key, child] : *children) {
            if (child) {
                collectScalars(*child, path.empty() ? key : path + "/" + key, out);
            }
        }
        return;
    }
    if (!node.isUndefined() && !node.isList()) {
        out.emplace_back(path, scalarText(node));
    }
}

// Copied out under the tree's read lock, so the scripts' writers are held up only briefly.
std::vector<NamedValue> stateScalars(iface::Instance& instance) {
    std::vector<NamedValue> scalars;
    const auto root = instance.state();
    // Held until the function returns, so the whole walk sees one locked tree; root is declared
    // earlier and so outlives the lock.
    const auto lock = root->getReadLock();
    if (const pKValue tree = root->getValue()) {
        collectScalars(*tree, "", scalars);
    }
    return scalars;
}

// Each pair brings its own leading space, so an empty list adds nothing to the line.
std::string joined(const std::vector<NamedValue>& values) {
    std::string text;
    for (const auto& [name, value] : values) {
        text += " " + name + "=" + value;
    }
    return text;
}

std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The switch has no default, which lets compilers warn about an unhandled enumerator; the return
// after it covers a value outside the enumeration.
std::string stateName(InstanceState state) {
    switch (state) {
        case InstanceState::Stopped:
            return "Stopped";
        case InstanceState::Starting:
            return "Starting";
        case InstanceState::Paused:
            return "Paused";
        case InstanceState::Running:
            return "Running";
        case InstanceState::Failed:
            return "Failed";
    }
    return "Unknown";
}

std::string capitalized(std::string text) {
    if (!text.empty()) {
        text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
    }
    return text;
}

// Null both when the controller has no instance and when the one it refers to has already gone, so
// callers need a single test. The shared pointer keeps the instance alive while the caller looks
// at it.
std::shared_ptr<iface::Instance> loadedInstance(iface::InstanceController& controller) {
    const auto instance = controller.getInstance();
    return instance ? instance->lock() : nullptr;
}

}  // namespace

StatusMonitor::StatusMonitor(iface::InstanceController& controller)
    : controller_(controller), instanceId_(controller.getInstanceId().toString()) {}

std::string StatusMonitor::statusLine(std::chrono::seconds elapsed) {
    // Built by appending: GCC 12 reports a false -Wrestrict overlap for a literal + std::string.
    std::string line("qxhost: ");
    line.append(std::to_string(elapsed.count())).append("s ");
    line.append(controller_.getDisplayName()).append(":");
    const auto instance = loadedInstance(controller_);
    if (!instance) {
        return line + " not loaded";
    }
    // Must come before joined(values_), since the look refreshes values_. A line can read "qxhost:
    // 5s demo: Running fps=60.0 speed=3 outputs=2 last=7".
    const Look seen = look(*instance);
    line.append(" ").append(seen.state);
    line.append(" fps=").append(oneDecimal(instance->getFPS())).append(joined(values_));
    // Counts the records since the previous look; the summary prints the running total instead.
    line.append(" outputs=").append(std::to_string(seen.count));
    if (seen.last) {
        line.append(" last=").append(seen.last->toJson().dump());
    }
    return line;
}

bool StatusMonitor::finalLook() {
    // With no instance loaded, the values and the total of the previous look stay as they were.
    const auto instance = loadedInstance(controller_);
    if (instance) {
        (void)look(*instance);
    }
    return instance != nullptr;
}

std::string StatusMonitor::summary(std::string_view ending) const {
    return "qxhost: summary: " + controller_.getDisplayName() + " " + std::string(ending) + ":" +
           joined(values_) + " outputs=" + std::to_string(outputs_);
}

std::optional<std::string> StatusMonitor::lastError() const {
    return instance_records::lastError(instanceId_);
}

std::optional<std::string> StatusMonitor::faultIn(InstanceState state) const {
    const auto error = lastError();
    const std::string why = error ? " (" + *error + ")" : "";
    if (state == InstanceState::Failed) {
        return (error ? "failed after an error" : "failed") + why;
    }
    // A pause with no logged error is an ordinary one and is no fault. With the error "x" the text
    // is "paused by an error (x)".
    if (state == InstanceState::Paused && error) {
        return "paused by an error" + why;
    }
    return std::nullopt;
}

StatusMonitor::Look StatusMonitor::look(iface::Instance& instance) {
    Look seen;
    // Reads until the sink has no more records, counting them all but keeping only the newest
    // value.
    while (auto record = instance.outputSink()->readRecord()) {
        ++seen.count;
        seen.last = std::move(record->value);
    }
    outputs_ += seen.count;
    values_ = stateScalars(instance);
    const InstanceState state = instance.getState();
    if (auto fault = faultIn(state)) {
        // Nothing clears fault_ again, so a fault seen once is still reported after the state
        // changes; a later fault replaces it.
        fault_ = fault;
        seen.state = capitalized(*fault);
    } else {
        seen.state = stateName(state);
    }
    return seen;
}

}  // namespace tavrin::qx
