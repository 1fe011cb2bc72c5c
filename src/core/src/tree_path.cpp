/*
 * Walks a tree of shared KValue nodes along a path, to find, make or replace the node at its end.
 * Each step asks childSlot, which turns a Map key or a List index into the slot that holds the
 * child. One set of functions walks a ready TreePath; the other walks a base path plus text that
 * visitSegments splits on the way, with a visitor that moves a pointer from slot to slot. Depth is
 * checked before anything is made, so a path or value that is too deep leaves the tree as it was.
 */
#include "tree_path.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "qx/kvdict.h"
#include "qx/util.h"

namespace tavrin::qx::internal {
namespace {

// Plain decimal digits only: "7" and "007" give 7, while "", "-1", "+1" and a number too large for
// size_t give nothing.
std::optional<std::size_t> listIndex(const std::string& segment) {
    std::size_t index = 0;
    const char* end = segment.data() + segment.size();
    const auto [stop, error] = std::from_chars(segment.data(), end, index);
    // from_chars stops quietly at the first non-digit, so "1x" is caught only by `stop != end`.
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return index;
}

// The slot that holds the child named by `segment`, or null when `node` cannot hold one.
// With `create` a Map gets a slot for a missing key.
pKValue* childSlot(KValue& node, const std::string& segment, bool create) {
    if (auto* children = node.getMap()) {
        if (create) {
            // A new key gets a null pointer here, which the caller has to fill with a node.
            return &(*children)[segment];
        }
        auto found = children->find(segment);
        return found == children->end() ? nullptr : &found->second;
    }
    if (auto* items = node.getList()) {
        const auto index = listIndex(segment);
        // A List never grows, even with `create`: with three items "2" finds the last one and "3"
        // finds nothing.
        return index && *index < items->size() ? &(*items)[*index] : nullptr;
    }
    return nullptr;
}

// Whether `value` and everything below it fit in `levels` levels, `value` taking the first.
// The recursion ends after `levels` steps, however deep the value goes.
bool fitsLevels(const KValue& value, std::size_t levels) {
    if (levels == 0) {
        return false;
    }
    const auto childFits = [levels](const pKValue& child) {
        // A null child takes a level too. With one level left a Map holding any entry does not
        // fit, but an empty Map does.
        return child ? fitsLevels(*child, levels - 1) : levels > 1;
    };
    if (const auto* children = value.getMap()) {
        return std::all_of(children->begin(), children->end(),
                           [&childFits](const auto& entry) { return childFits(entry.second); });
    }
    if (const auto* items = value.getList()) {
        return std::all_of(items->begin(), items->end(), childFits);
    }
    return true;
}

// Calls `visit` with each segment of `path` in order, as one reusable text, until it returns
// false; whether every call returned true.
template <class Visit>
bool visitSegments(std::string_view path, Visit&& visit) {
    std::string segment;
    std::size_t start = 0;
    // For "a//b/" the pieces start at 0, 2 and 3: "a" is visited, the empty one is skipped, "b" is
    // visited, and start 5 ends the loop.
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            // Overwrites the text of the previous call, so a visitor must not keep a reference to
            // it.
            segment.assign(path.substr(start, end - start));
            if (!visit(segment)) {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

// Calls `visit` with each segment of `base`, then of `relative`, until it returns false.
template <class Visit>
bool visitSegments(const TreePath& base, std::string_view relative, Visit&& visit) {
    for (const auto& segment : base) {
        if (!visit(segment)) {
            return false;
        }
    }
    return visitSegments(relative, visit);
}

// One step of makeTreeNode: from `node`, to the child named `segment`, made when missing.
pKValue* madeChildSlot(KValue& node, const std::string& segment) {
    // Done only when a further segment follows, which is why a new leaf stays Undefined.
    if (node.isUndefined()) {
        node.setValue(KValue(KValue::Map{}));
    }
    auto* slot = childSlot(node, segment, true);
    // True for a key just inserted and also for an existing entry that holds null.
    if (slot != nullptr && !*slot) {
        *slot = std::make_shared<KValue>();
    }
    return slot;
}

}  // namespace

TreePath parseTreePath(const std::string& path) {
    return split_str(path, '/');
}

// A leading '/' in `relative` does not lead back to the root: {"a"} with "/b" gives {"a", "b"}.
TreePath joinTreePath(const TreePath& base, const std::string& relative) {
    TreePath joined = base;
    for (auto& segment : parseTreePath(relative)) {
        joined.push_back(std::move(segment));
    }
    return joined;
}

pKValue findTreeNode(const pKValue& root, const TreePath& path) {
    pKValue node = root;
    for (const auto& segment : path) {
        if (!node) {
            return nullptr;
        }
        const auto* slot = childSlot(*node, segment, false);
        if (slot == nullptr) {
            return nullptr;
        }
        node = *slot;
    }
    return node;
}

pKValue makeTreeNode(const pKValue& root, const TreePath& path) {
    // The root is level one, so a path of n segments ends on level n + 1; hence `>=`.
    if (path.size() >= kMaxTreeDepth) {
        return nullptr;
    }
    pKValue node = root;
    for (const auto& segment : path) {
        if (node->isUndefined()) {
            node->setValue(KValue(KValue::Map{}));
        }
        auto* slot = childSlot(*node, segment, true);
        if (slot == nullptr) {
            // Only a node that was there before can block the way, since a new one is Undefined
            // and becomes a Map. So nothing has been made yet when this is reached.
            return nullptr;
        }
        if (!*slot) {
            *slot = std::make_shared<KValue>();
        }
        node = *slot;
    }
    return node;
}

bool fitsTreeDepth(const KValue& value, std::size_t segments) {
    // The first test also keeps the subtraction from wrapping around.
    return segments < kMaxTreeDepth && fitsLevels(value, kMaxTreeDepth - segments);
}

pKValue findTreeNode(const pKValue& root, const TreePath& base, std::string_view relative) {
    // Points at slots instead of copying each shared pointer; only the result is copied. The tree
    // must not change during the walk.
    const pKValue* node = &root;
    const bool found = visitSegments(base, relative, [&node](const std::string& segment) {
        node = *node ? childSlot(**node, segment, false) : nullptr;
        return node != nullptr;
    });
    return found ? *node : nullptr;
}

pKValue makeTreeNode(const pKValue& root, const TreePath& base, std::string_view relative) {
    if (base.size() + treePathSegments(relative) >= kMaxTreeDepth) {
        return nullptr;
    }
    const pKValue* node = &root;
    const bool made = visitSegments(base, relative, [&node](const std::string& segment) {
        node = madeChildSlot(**node, segment);
        return node != nullptr;
    });
    return made ? *node : nullptr;
}

expected<void> storeTreeValue(const pKValue& root, const TreePath& path, KValue&& value) {
    // Both tests come before makeTreeNode, so a refused value leaves no new nodes behind. An empty
    // path names the root itself.
    if ((path.empty() && !value.isMap()) || !fitsTreeDepth(value, path.size())) {
        return unexpected(QXErrc::InvalidArgument);
    }
    const auto node = makeTreeNode(root, path);
    if (!node) {
        return unexpected(QXErrc::InvalidArgument);
    }
    node->setValue(std::move(value));
    return {};
}

}  // namespace tavrin::qx::internal
