#pragma once

// The records behind api::thread. Every operation takes the registry's one mutex for a short
// while; joins happen after it is released.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qx/errors.h"
#include "qx/thread.h"

namespace tavrin::qx::internal {

using InstanceRef = std::weak_ptr<iface::Instance>;

struct ThreadLayer {
    api::thread::RegistrationInfo info;
    std::uint64_t token;
};

// A thread the registry took over. While a waiter joins it, `thread` is empty and `joining` set.
struct OwnedThread {
    std::thread thread;
    api::thread::RegistrationInfo info;
    InstanceRef instance;
    bool refused = false;
    bool joining = false;
    bool ended = false;  // its exit hook ran: a join returns at once
};

struct ThreadRecord {
    std::vector<ThreadLayer> layers;
    std::optional<OwnedThread> owned;
    InstanceRef association;
};

class ThreadRegistry {
public:
    static ThreadRegistry& instance();

    // Self-registration of the calling thread; the token names the new layer.
    expected<std::uint64_t> push(const api::thread::RegistrationInfo& info,
                                 const InstanceRef& association);
    void popTop();
    void remove(std::thread::id thread, std::uint64_t token);
    // Keeps `thread` on every path; `refusal` (when set) refuses it.
    expected<void> adopt(std::thread&& thread, const api::thread::RegistrationInfo& info,
                         std::optional<std::error_code> refusal);
    void associate(const InstanceRef& instance);
    bool isRegistered();
    // The calling thread's association while it is registered.
    InstanceRef registeredAssociation();

    expected<void> waitForAll(const InstanceRef& instance, ThreadType type);
    expected<void> waitFor(std::thread::id thread);

    std::vector<api::thread::ThreadInfo> snapshot();
    void shutdown();

    // Called from the exit hook of every thread that used the registry.
    void threadExited(std::thread::id thread);

private:
    using Records = std::unordered_map<std::thread::id, ThreadRecord>;

    ThreadRecord& ownRecordLocked();
    InstanceRef creatorAssociationLocked();
    // The joinable, unclaimed thread among the matches, or a match to wait for.
    struct Match {
        std::thread::id thread;
        bool joinable;
    };
    std::optional<Match> findMatchLocked(const InstanceRef& instance, ThreadType type,
                                         std::thread::id caller) const;
    expected<void> joinClaimed(std::unique_lock<std::mutex>& lock, std::thread::id thread);
    void eraseIfEmptyLocked(Records::iterator record);

    std::mutex mutex_;
    std::condition_variable changed_;
    Records records_;
    std::uint64_t lastToken_ = 0;
    bool closed_ = false;
};

}  // namespace tavrin::qx::internal
