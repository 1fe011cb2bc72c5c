#include "thread_registry.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "immortal.h"

namespace tavrin::qx::internal {
namespace {

// Tells the registry when a thread that used it ends, so its self-registrations never survive
// it (its id may be reused) and an owned thread is known to have ended. It also keeps the
// association last stored in the thread's record: only the thread itself changes that, so the
// copy tells without the lock whether a new association would change anything.
struct ThreadExitHook {
    ~ThreadExitHook() { ThreadRegistry::instance().threadExited(std::this_thread::get_id()); }
    InstanceRef association;
};

ThreadExitHook& installExitHook() {
    thread_local ThreadExitHook hook;
    return hook;
}

// Runs shutdown at static destruction, so no owned thread outlives the program unreaped.
struct ExitReaper {
    ~ExitReaper() { ThreadRegistry::instance().shutdown(); }
};

bool isEmpty(const InstanceRef& instance) {
    const InstanceRef none;
    return !instance.owner_before(none) && !none.owner_before(instance);
}

bool sameOwner(const InstanceRef& lhs, const InstanceRef& rhs) {
    return !lhs.owner_before(rhs) && !rhs.owner_before(lhs);
}

// A join that fails (a cycle of threads joining each other) detaches instead, so the thread
// object is never destroyed while joinable.
expected<void> joinOrDetach(std::thread& thread) {
    try {
        thread.join();
        return {};
    } catch (const std::system_error&) {
        thread.detach();
        return unexpected(QXErrc::OperationFailed);
    }
}

bool matchesOwned(const ThreadRecord& record, const InstanceRef& instance, ThreadType type) {
    return record.owned && !record.owned->refused && record.owned->info.type == type &&
           sameOwner(record.owned->instance, instance);
}

bool matchesSelf(const ThreadRecord& record, const InstanceRef& instance, ThreadType type) {
    return !record.layers.empty() && record.layers.back().info.type == type &&
           sameOwner(record.association, instance);
}

}  // namespace

ThreadRegistry& ThreadRegistry::instance() {
    static Immortal<ThreadRegistry> registry;
    static ExitReaper reaper;
    return registry.get();
}

ThreadRecord& ThreadRegistry::ownRecordLocked() {
    return records_[std::this_thread::get_id()];
}

expected<std::uint64_t> ThreadRegistry::push(const api::thread::RegistrationInfo& info,
                                             const InstanceRef& association) {
    ThreadExitHook& hook = installExitHook();
    std::lock_guard lock(mutex_);
    if (closed_) {
        return unexpected(QXErrc::RuntimeNotRunning);
    }
    ThreadRecord& record = ownRecordLocked();
    record.layers.push_back({info, ++lastToken_});
    if (!isEmpty(association)) {
        record.association = association;
        hook.association = association;
    }
    changed_.notify_all();
    return lastToken_;
}

void ThreadRegistry::popTop() {
    std::lock_guard lock(mutex_);
    auto record = records_.find(std::this_thread::get_id());
    if (record == records_.end() || record->second.layers.empty()) {
        return;
    }
    record->second.layers.pop_back();
    changed_.notify_all();
}

void ThreadRegistry::remove(std::thread::id thread, std::uint64_t token) {
    std::lock_guard lock(mutex_);
    auto record = records_.find(thread);
    if (record == records_.end()) {
        return;
    }
    std::erase_if(record->second.layers,
                  [token](const ThreadLayer& layer) { return layer.token == token; });
    changed_.notify_all();
}

InstanceRef ThreadRegistry::creatorAssociationLocked() {
    auto creator = records_.find(std::this_thread::get_id());
    if (creator == records_.end()) {
        return {};
    }
    if (!isEmpty(creator->second.association) || !creator->second.owned) {
        return creator->second.association;
    }
    return creator->second.owned->instance;
}

expected<void> ThreadRegistry::adopt(std::thread&& thread,
                                     const api::thread::RegistrationInfo& info,
                                     std::optional<std::error_code> refusal) {
    std::thread taken = std::move(thread);
    if (!taken.joinable()) {
        return unexpected(QXErrc::InvalidArgument);
    }
    const std::thread::id id = taken.get_id();
    std::unique_lock lock(mutex_);
    // An owned entry under this id can only be a claim whose join of an earlier thread has
    // returned (ids of unjoined threads are unique); it is about to drop that entry, and
    // replacing it first would let it destroy this thread.
    changed_.wait(lock, [&] {
        const auto record = records_.find(id);
        return record == records_.end() || !record->second.owned;
    });
    if (closed_) {
        lock.unlock();
        taken.detach();
        return unexpected(QXErrc::RuntimeNotRunning);
    }
    OwnedThread owned{std::move(taken), info, creatorAssociationLocked(), refusal.has_value()};
    records_[id].owned.emplace(std::move(owned));
    changed_.notify_all();
    if (refusal) {
        return unexpected(*refusal);
    }
    return {};
}

void ThreadRegistry::associate(const InstanceRef& instance) {
    ThreadExitHook& hook = installExitHook();
    // A thread delivering events associates itself with the same instance for every event.
    // While its record holds that association, a record exists and no waiter's view changes.
    if (!isEmpty(hook.association) && sameOwner(hook.association, instance)) {
        return;
    }
    std::lock_guard lock(mutex_);
    ownRecordLocked().association = instance;
    hook.association = instance;
    changed_.notify_all();
}

bool ThreadRegistry::isRegistered() {
    installExitHook();
    std::lock_guard lock(mutex_);
    auto record = records_.find(std::this_thread::get_id());
    if (record == records_.end()) {
        return false;
    }
    const ThreadRecord& found = record->second;
    return !found.layers.empty() || (found.owned && !found.owned->refused);
}

// Installs no exit hook: a thread with a record has one, and this may run while a thread ends.
InstanceRef ThreadRegistry::registeredAssociation() {
    std::lock_guard lock(mutex_);
    auto record = records_.find(std::this_thread::get_id());
    if (record == records_.end()) {
        return {};
    }
    const ThreadRecord& found = record->second;
    if (found.layers.empty() && (!found.owned || found.owned->refused)) {
        return {};
    }
    if (!isEmpty(found.association) || !found.owned) {
        return found.association;
    }
    return found.owned->instance;
}

std::optional<ThreadRegistry::Match> ThreadRegistry::findMatchLocked(const InstanceRef& instance,
                                                                     ThreadType type,
                                                                     std::thread::id caller) const {
    std::optional<Match> match;
    for (const auto& [id, record] : records_) {
        if (id == caller) {
            continue;
        }
        if (matchesOwned(record, instance, type) && !record.owned->joining) {
            return Match{id, true};
        }
        if (matchesOwned(record, instance, type) || matchesSelf(record, instance, type)) {
            match = Match{id, false};
        }
    }
    return match;
}

expected<void> ThreadRegistry::joinClaimed(std::unique_lock<std::mutex>& lock,
                                           std::thread::id thread) {
    OwnedThread& owned = *records_.at(thread).owned;
    owned.joining = true;
    std::thread claimed = std::move(owned.thread);
    lock.unlock();
    expected<void> joined = joinOrDetach(claimed);
    lock.lock();
    // A joining record is never erased by anyone else, and adopt() leaves it alone. Once
    // joined, the id may already belong to a new thread, so only the owned part goes; layers
    // found now are that thread's.
    auto record = records_.find(thread);
    record->second.owned.reset();
    eraseIfEmptyLocked(record);
    changed_.notify_all();
    return joined;
}

void ThreadRegistry::eraseIfEmptyLocked(Records::iterator record) {
    const ThreadRecord& found = record->second;
    if (found.layers.empty() && !found.owned && isEmpty(found.association)) {
        records_.erase(record);
    }
}

expected<void> ThreadRegistry::waitForAll(const InstanceRef& instance, ThreadType type) {
    const std::thread::id caller = std::this_thread::get_id();
    expected<void> result;
    std::unique_lock lock(mutex_);
    while (auto match = findMatchLocked(instance, type, caller)) {
        if (!match->joinable) {
            changed_.wait(lock);
            continue;
        }
        if (auto joined = joinClaimed(lock, match->thread); !joined && result) {
            result = joined;
        }
    }
    return result;
}

expected<void> ThreadRegistry::waitFor(std::thread::id thread) {
    if (thread == std::this_thread::get_id()) {
        return unexpected(QXErrc::InvalidArgument);
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        auto record = records_.find(thread);
        if (record == records_.end()) {
            return {};
        }
        const ThreadRecord& found = record->second;
        if (found.owned && !found.owned->joining) {
            return joinClaimed(lock, thread);
        }
        if (!found.owned && found.layers.empty()) {
            return {};
        }
        changed_.wait(lock);
    }
}

std::vector<api::thread::ThreadInfo> ThreadRegistry::snapshot() {
    std::vector<api::thread::ThreadInfo> threads;
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : records_) {
        api::thread::ThreadInfo info{id, std::nullopt, false, {}};
        if (record.owned) {
            info.base = record.owned->info;
            info.refused = record.owned->refused;
        }
        for (const ThreadLayer& layer : record.layers) {
            info.layers.push_back(layer.info);
        }
        threads.push_back(std::move(info));
    }
    return threads;
}

void ThreadRegistry::shutdown() {
    std::vector<std::thread> ended;
    std::vector<std::thread> running;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto record = records_.begin(); record != records_.end();) {
            std::optional<OwnedThread>& owned = record->second.owned;
            if (!owned || owned->joining) {
                ++record;
                continue;
            }
            (owned->ended ? ended : running).push_back(std::move(owned->thread));
            owned.reset();
            eraseIfEmptyLocked(record++);
        }
        changed_.notify_all();
    }
    for (std::thread& thread : running) {
        thread.detach();
    }
    for (std::thread& thread : ended) {
        (void)joinOrDetach(thread);
    }
}

void ThreadRegistry::threadExited(std::thread::id thread) {
    std::lock_guard lock(mutex_);
    auto record = records_.find(thread);
    if (record == records_.end()) {
        return;
    }
    record->second.layers.clear();
    record->second.association.reset();
    if (record->second.owned) {
        record->second.owned->ended = true;
    }
    eraseIfEmptyLocked(record);
    changed_.notify_all();
}

}  // namespace tavrin::qx::internal
