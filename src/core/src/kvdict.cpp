/*
 * Provides the default in-memory tree and the handles through which it is read and changed. The
 * tree and its handles share one state, a mutex and a root node, so a handle stays usable after
 * the tree object is gone. Most handle methods take no lock and leave that to the caller, whereas
 * loadFromFile() and the tree's own setValue() lock for themselves.
 */
#include "qx/kvdict.h"

#include "default_tree.h"
#include "qx/util.h"
#include "tree_path.h"

namespace tavrin::qx {

iface::KVDict::~KVDict() = default;
iface::KVDictRoot::~KVDictRoot() = default;

// Counts the starts of names, so leading, trailing and repeated slashes add nothing: "/a//b/" has
// 2 segments, while "/" and an empty path have 0.
std::size_t treePathSegments(std::string_view path) noexcept {
    std::size_t segments = 0;
    char previous = '/';
    for (const char c : path) {
        if (c != '/' && previous == '/') {
            ++segments;
        }
        previous = c;
    }
    return segments;
}

namespace internal {
namespace {

// What a tree and all of its handles share.
struct TreeState {
    std::shared_ptr<std::shared_mutex> mutex = std::make_shared<std::shared_mutex>();
    pKValue root = std::make_shared<KValue>(KValue::Map{});
};

// A view of the tree from `base_` downwards. The base is kept as a path and looked up again on
// each access, so it may name a place that does not exist yet.
class TreeHandle final : public iface::KVDictRoot {
public:
    TreeHandle(std::shared_ptr<TreeState> tree, TreePath base)
        : tree_(std::move(tree)), base_(std::move(base)) {}

    pKValue getValue() override { return findTreeNode(tree_->root, base_); }

    expected<pKValue> find(const std::string& path) override {
        auto node = findTreeNode(tree_->root, base_, path);
        if (!node) {
            return unexpected(QXErrc::NotFound);
        }
        return node;
    }

    pKValue getOrCreate(const std::string& path) override {
        return makeTreeNode(tree_->root, base_, path);
    }

    // The argument may itself be a node of this tree. It is deep-copied before the store, so
    // replacing the target cannot destroy the source half way.
    expected<void> set(const std::string& path, const KValue& value) override {
        const auto target = joinTreePath(base_, path);
        if (findTreeNode(tree_->root, target).get() == &value) {
            return {};  // storing a node over itself would only detach its children
        }
        return storeTreeValue(tree_->root, target, KValue(value));
    }

    expected<void> set(const std::string& path, const pKValue& value) override {
        if (!value) {
            return unexpected(QXErrc::InvalidArgument);
        }
        return set(path, *value);
    }

    expected<void> loadFromFile(const std::string& file) override {
        // The file is read before the lock is taken, so slow disk access does not hold up other
        // users of the tree, and a failed load leaves it untouched.
        auto loaded = api::util::loadJsonFromDisk(file);
        if (!loaded) {
            return unexpected(loaded.error());
        }
        // The shared mutex is not recursive, so this is called without holding one of the tree's
        // locks.
        auto lock = getWriteLock();
        return storeTreeValue(tree_->root, base_, std::move(**loaded));
    }

    TreeReadLock getReadLock() const override { return TreeReadLock(tree_->mutex); }
    TreeWriteLock getWriteLock() const override { return TreeWriteLock(tree_->mutex); }

private:
    std::shared_ptr<TreeState> tree_;
    TreePath base_;
};

class DefaultTree final : public iface::KVDict {
public:
    std::unique_ptr<iface::KVDictRoot> getRoot() override {
        return std::make_unique<TreeHandle>(tree_, TreePath{});
    }

    std::unique_ptr<iface::KVDictRoot> getRootAt(const std::string& path) override {
        return std::make_unique<TreeHandle>(tree_, parseTreePath(path));
    }

    expected<void> setValue(const pKValue& value) override {
        // The root starts as a map and is only replaced by another map here.
        if (!value || !value->isMap()) {
            return unexpected(QXErrc::InvalidArgument);
        }
        TreeWriteLock lock(tree_->mutex);
        if (value == tree_->root) {
            return {};
        }
        if (!fitsTreeDepth(*value, 0)) {
            return unexpected(QXErrc::InvalidArgument);
        }
        // Changes the content of the root node and keeps the node itself, so existing pointers to
        // the root go on seeing the tree.
        tree_->root->setValue(*value);
        return {};
    }

private:
    std::shared_ptr<TreeState> tree_ = std::make_shared<TreeState>();
};

}  // namespace

std::unique_ptr<iface::KVDict> createDefaultTree() {
    return std::make_unique<DefaultTree>();
}

}  // namespace internal
}  // namespace tavrin::qx
