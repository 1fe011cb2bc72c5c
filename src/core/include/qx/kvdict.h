#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "qx/errors.h"
#include "qx/export.h"
#include "qx/kvalue.h"

namespace tavrin::qx {

// Holds a tree's reader/writer lock (shared or exclusive) until it is destroyed or unlocked.
// It keeps the mutex alive, so it may outlive the handle and even the tree it came from.
// The tree lock is not re-entrant.
template <class Lock>
class TreeLock {
public:
    TreeLock() = default;
    explicit TreeLock(std::shared_ptr<std::shared_mutex> mutex)
        : mutex_(std::move(mutex)), lock_(*mutex_) {}
    TreeLock(TreeLock&& other) noexcept = default;
    TreeLock& operator=(TreeLock&& other) noexcept {
        // Release our lock before letting go of the mutex it refers to.
        lock_ = std::move(other.lock_);
        mutex_ = std::move(other.mutex_);
        return *this;
    }
    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;
    ~TreeLock() = default;

    bool ownsLock() const noexcept { return lock_.owns_lock(); }
    void unlock() {
        if (lock_.owns_lock()) {
            lock_.unlock();
        }
    }

private:
    std::shared_ptr<std::shared_mutex> mutex_;  // declared first, so destroyed after lock_
    Lock lock_;
};

using TreeReadLock = TreeLock<std::shared_lock<std::shared_mutex>>;
using TreeWriteLock = TreeLock<std::unique_lock<std::shared_mutex>>;

// The number of segments of a tree path: "a//b/" has two, "" and "/" none.
QX_API std::size_t treePathSegments(std::string_view path) noexcept;

namespace iface {

class KVDictRoot;

// A tree of values with its own reader/writer lock, shared by everyone holding it. A new tree
// holds an empty Map, and its root is always a Map. A tree is at most kMaxTreeDepth levels deep:
// a write that would reach deeper is refused like a blocked one.
//
// Paths are '/'-separated and empty segments are ignored: "/", "" and "a//b/" mean the root, the
// root and "a/b". A decimal segment indexes a List (from 0) when the node there is a List;
// nothing is ever created inside a List.
class QX_API KVDict {
public:
    virtual ~KVDict();
    // Every call makes a new handle on the same tree.
    virtual std::unique_ptr<KVDictRoot> getRoot() = 0;
    // Creates nothing: the handle resolves its path at each call, so a handle on a missing node
    // is valid (its getValue() is null) and a later write makes the node.
    virtual std::unique_ptr<KVDictRoot> getRootAt(const std::string& path) = 0;
    // Replaces the whole tree with a copy of `value`, in place, taking the write lock itself
    // (so it must not be called while holding this tree's lock). A null or non-Map value, or one
    // deeper than kMaxTreeDepth levels, is refused with InvalidArgument and the tree stays as it
    // was.
    virtual expected<void> setValue(const pKValue& value) = 0;

    KVDict(const KVDict&) = delete;
    KVDict& operator=(const KVDict&) = delete;

protected:
    KVDict() = default;
};

// A handle: a tree and a base path, made for one access. Paths given to its operations are
// relative to the base path ("/" is the base node itself).
//
// getValue, find, getOrCreate and set never lock: the caller holds the tree's lock (reading or
// writing as the operation needs). loadFromFile locks for itself.
class QX_API KVDictRoot {
public:
    virtual ~KVDictRoot();
    // The live node at the base path, seen by every holder, or null when there is none.
    virtual pKValue getValue() = 0;
    // The live node at the path, including a cleared (Undefined) one; NotFound when no node is
    // there. Never creates.
    virtual expected<pKValue> find(const std::string& path) = 0;
    // The live node at the path, made when missing: missing or Undefined nodes on the way become
    // Maps and a missing leaf is made Undefined. Null when a scalar or a List blocks the way
    // (nothing is overwritten) or the node would lie deeper than kMaxTreeDepth levels. "/" gives
    // the base node.
    virtual pKValue getOrCreate(const std::string& path) = 0;
    // Stores a copy of the value at the path, in place, making the way as getOrCreate does, so
    // live pointers stay valid. A blocked path, a null value, a non-Map value for the tree's
    // root, or a value that would reach deeper than kMaxTreeDepth levels give InvalidArgument and
    // change nothing.
    virtual expected<void> set(const std::string& path, const KValue& value) = 0;
    virtual expected<void> set(const std::string& path, const pKValue& value) = 0;
    // Reads a JSON file and, under the write lock it takes itself, replaces the base node with
    // it (no merge). FileNotFound when the file is missing, LoadFailed when it cannot be read or
    // parsed, InvalidArgument when the tree's root would stop being a Map or the tree would reach
    // deeper than kMaxTreeDepth levels; then nothing changes.
    // It must not be called while holding this tree's lock.
    virtual expected<void> loadFromFile(const std::string& file) = 0;
    virtual TreeReadLock getReadLock() const = 0;
    virtual TreeWriteLock getWriteLock() const = 0;

    KVDictRoot(const KVDictRoot&) = delete;
    KVDictRoot& operator=(const KVDictRoot&) = delete;

protected:
    KVDictRoot() = default;
};

}  // namespace iface
}  // namespace tavrin::qx
