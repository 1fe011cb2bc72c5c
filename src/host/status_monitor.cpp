#include "status_monitor.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qx/kvalue.h"
#include "qx/kvdict.h"
#include "qx/sink.h"

namespace tavrin::qx {
namespace {

using NamedValue = std::pair<std::string, std::string>;

std::string scalarText(const KValue& value) {
    if (const auto text = value.getValue<std::string>()) {
        return *text;
    }
    return value.toJson().dump();
}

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
    const auto lock = root->getReadLock();
    if (const pKValue tree = root->getValue()) {
        collectScalars(*tree, "", scalars);
    }
    return scalars;
}

std::string joined(const std::vector<NamedValue>& values) {
    std::string text;
    for (const auto& [name, value] : values) {
        text += " " + name + "=" + value;
    }
    return text;
}

struct DrainedOutputs {
    std::size_t count = 0;
    pKValue last;
};

DrainedOutputs drain(Sink& sink) {
    DrainedOutputs drained;
    while (auto record = sink.readRecord()) {
        ++drained.count;
        drained.last = std::move(record->value);
    }
    return drained;
}

std::string oneDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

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

}  // namespace

std::string StatusMonitor::statusLine(std::chrono::seconds elapsed) {
    const DrainedOutputs drained = drain(*instance_.outputSink());
    outputs_ += drained.count;
    std::string line = "qxhost: " + std::to_string(elapsed.count()) + "s " +
                       stateName(instance_.getState()) + " fps=" + oneDecimal(instance_.getFPS()) +
                       joined(stateScalars(instance_)) +
                       " outputs=" + std::to_string(drained.count);
    if (drained.last) {
        line += " last=" + drained.last->toJson().dump();
    }
    return line;
}

std::string StatusMonitor::summary(std::chrono::milliseconds elapsed, std::string_view reason) {
    outputs_ += drain(*instance_.outputSink()).count;
    return "qxhost: summary: " + instance_.getName() + " ran " +
           oneDecimal(std::chrono::duration<double>(elapsed).count()) + " s (" +
           std::string(reason) + "): state=" + stateName(instance_.getState()) +
           joined(stateScalars(instance_)) + " outputs=" + std::to_string(outputs_);
}

}  // namespace tavrin::qx
