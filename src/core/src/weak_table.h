#pragma once

// A process-wide table of objects the host owns, held weakly by key, behind one mutex. It never
// takes a strong reference under its lock: one dropped there could be the last and run the
// object's destructor (foreign code) while the lock is held.

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tavrin::qx::internal {

template <class Key, class T>
class WeakTable {
public:
    enum class Outcome { Done, Missing, Taken };

    // The live object under `key`, or null.
    std::shared_ptr<T> find(const Key& key) {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(key);
        return found == entries_.end() ? nullptr : found->second.lock();
    }

    // Taken when another live object holds the key; a dead entry is replaced.
    Outcome add(const Key& key, const std::shared_ptr<T>& object) {
        std::lock_guard lock(mutex_);
        auto [entry, inserted] = entries_.try_emplace(key, object);
        if (!inserted) {
            if (!entry->second.expired() && !sameOwner(entry->second, object)) {
                return Outcome::Taken;
            }
            entry->second = object;
        }
        return Outcome::Done;
    }

    // Missing when `from` holds no live object, Taken when another live object holds `to`.
    Outcome move(const Key& from, const Key& to) {
        std::lock_guard lock(mutex_);
        const auto source = entries_.find(from);
        if (source == entries_.end() || source->second.expired()) {
            return Outcome::Missing;
        }
        if (from == to) {
            return Outcome::Done;
        }
        if (const auto target = entries_.find(to);
            target != entries_.end() && !target->second.expired()) {
            return Outcome::Taken;
        }
        std::weak_ptr<T> moved = std::move(source->second);
        entries_.erase(source);
        entries_.insert_or_assign(to, std::move(moved));
        return Outcome::Done;
    }

    // False when nothing is held under `key`.
    bool erase(const Key& key) {
        std::lock_guard lock(mutex_);
        return entries_.erase(key) != 0;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    static bool sameOwner(const std::weak_ptr<T>& held, const std::shared_ptr<T>& object) {
        return !held.owner_before(object) && !object.owner_before(held);
    }

    std::mutex mutex_;
    std::map<Key, std::weak_ptr<T>> entries_;
};

}  // namespace tavrin::qx::internal
