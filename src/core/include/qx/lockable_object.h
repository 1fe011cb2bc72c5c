#pragma once

#include <mutex>
#include <shared_mutex>

namespace tavrin::qx {

// A reader/writer lock for the object that derives from it. Both accessors are const so that
// const readers can lock too. Not re-entrant.
class LockableObject {
public:
    std::shared_lock<std::shared_mutex> getReadLock() const {
        return std::shared_lock<std::shared_mutex>(mutex_);
    }
    std::unique_lock<std::shared_mutex> getWriteLock() const {
        return std::unique_lock<std::shared_mutex>(mutex_);
    }

protected:
    LockableObject() = default;
    ~LockableObject() = default;

private:
    mutable std::shared_mutex mutex_;
};

}  // namespace tavrin::qx
