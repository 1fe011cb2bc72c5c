#pragma once

// Path rules shared by the trees and the host configuration.

#include <string>
#include <string_view>
#include <vector>

#include "qx/kvalue.h"

namespace tavrin::qx::internal {

using TreePath = std::vector<std::string>;

// '/'-separated, empty segments dropped.
TreePath parseTreePath(const std::string& path);
TreePath joinTreePath(const TreePath& base, const std::string& relative);

// The node at the path, or null when there is none. Creates nothing.
pKValue findTreeNode(const pKValue& root, const TreePath& path);

// The node at the path, making missing nodes: Undefined nodes on the way become Maps and a
// missing leaf is Undefined. Null, with nothing changed, when a scalar or a List blocks the way
// or the path has kMaxTreeDepth segments or more.
pKValue makeTreeNode(const pKValue& root, const TreePath& path);

// Whether `value`, stored at the end of a path of `segments` segments, keeps every one of its
// nodes within kMaxTreeDepth levels of the tree.
bool fitsTreeDepth(const KValue& value, std::size_t segments);

// As findTreeNode and makeTreeNode, for the path `relative` below `base`, read in place: a
// handle is used for one access, and splitting and joining its path cost more than the walk.
pKValue findTreeNode(const pKValue& root, const TreePath& base, std::string_view relative);
pKValue makeTreeNode(const pKValue& root, const TreePath& base, std::string_view relative);

// Replaces the content of the node at the path (made as makeTreeNode does) with `value`.
// The tree's root must stay a Map and the tree within kMaxTreeDepth levels. InvalidArgument
// when refused; then nothing changes.
expected<void> storeTreeValue(const pKValue& root, const TreePath& path, KValue&& value);

}  // namespace tavrin::qx::internal
