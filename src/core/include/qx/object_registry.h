#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "qx/errors.h"

namespace tavrin::qx {

// Named shared objects, safe to use from several threads. Keys come back sorted. An object
// that leaves the registry is released after the registry's lock, so its destructor never runs
// under it.
template <class T, class K>
class ObjectRegistry {
public:
    std::vector<K> getObjectKeys() const {
        std::lock_guard lock(mutex_);
        std::vector<K> keys;
        keys.reserve(objects_.size());
        for (const auto& entry : objects_) {
            keys.push_back(entry.first);
        }
        return keys;
    }

    // NotFound when no object is stored under the key.
    expected<std::shared_ptr<T>> getObject(const K& key) const {
        std::lock_guard lock(mutex_);
        auto found = objects_.find(key);
        if (found == objects_.end()) {
            return unexpected(QXErrc::NotFound);
        }
        return found->second;
    }

    // AlreadyExists when the key is taken.
    expected<void> addObject(const K& key, std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        if (!objects_.emplace(key, std::move(object)).second) {
            return unexpected(QXErrc::AlreadyExists);
        }
        return {};
    }

    // NotFound when no object is stored under the key.
    expected<void> removeObject(const K& key) {
        std::shared_ptr<T> removed;
        std::lock_guard lock(mutex_);
        auto found = objects_.find(key);
        if (found == objects_.end()) {
            return unexpected(QXErrc::NotFound);
        }
        removed = std::move(found->second);
        objects_.erase(found);
        return {};
    }

    // Never fails.
    expected<void> clearObjects() {
        std::map<K, std::shared_ptr<T>> removed;
        std::lock_guard lock(mutex_);
        removed.swap(objects_);
        return {};
    }

private:
    mutable std::mutex mutex_;
    std::map<K, std::shared_ptr<T>> objects_;
};

}  // namespace tavrin::qx
