#pragma once

// The state behind api::events: the queue, the bindings and the dispatcher thread, under one
// mutex that is never held while a callback runs or is destroyed.
//
// The dispatcher takes every queued event in one lock round trip and delivers the batch
// outside the lock, and a post wakes it only when it is waiting: a lock round trip and a wake
// per event cost several times a short callback, and a poster would contend with the
// dispatcher for the lock on every event. Bindings are an immutable list replaced on every
// change; the dispatcher keeps the list it took and looks again, under the lock, only before an
// event that follows a change, so matching is still decided when an event's delivery starts.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qx/events.h"

namespace tavrin::qx::internal {

struct EventFields {
    std::optional<std::string> channel;
    std::optional<Uuid> instanceId;
    std::optional<std::string> topic;
};

// Each filter field is absent, or engaged and equal to the candidate's engaged field.
bool fieldsMatch(const EventFields& filter, const EventFields& candidate);

struct Event {
    pKValue value;
    EventFields fields;
};

// Shared by the binding and the dispatcher's copy for one delivery. `bound` is cleared when the
// binding is removed, so a copy taken before the removal is not called after it.
struct Subscriber {
    explicit Subscriber(api::events::EventCallback function) : callback(std::move(function)) {}
    api::events::EventCallback callback;
    std::atomic<bool> bound{true};
};

struct Binding {
    EventFields filter;
    std::shared_ptr<Subscriber> subscriber;
};

class EventBus {
public:
    static EventBus& instance();

    expected<void> post(Event event);
    expected<void> bind(Binding binding);
    void unbind(const EventFields& filter);
    expected<void> drain();
    expected<void> shutdown();

private:
    using Bindings = std::shared_ptr<const std::vector<Binding>>;

    void dispatch();
    void deliverBatch(std::vector<Event>& batch, Bindings bindings, std::uint64_t version);
    void deliver(Event& event, const std::vector<Binding>& bindings);
    static void call(const Subscriber& subscriber, pKValue value, const std::string& text);
    // Puts `bindings` in force and hands back the list they replace, for the caller to release
    // after the lock; the caller holds the lock.
    Bindings publishLocked(std::vector<Binding> bindings);
    // The bindings in force now, or false once the bus has closed.
    bool refresh(Bindings& bindings, std::uint64_t& version);
    bool onDispatcher() const;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::vector<Event> queue_;
    Bindings bindings_ = std::make_shared<const std::vector<Binding>>();
    // Counts the changes of bindings_ and the closing, so the dispatcher sees them without the
    // lock.
    std::atomic<std::uint64_t> bindingsVersion_{0};
    std::thread dispatcher_;
    std::atomic<std::thread::id> dispatcherId_;
    bool dispatcherWaiting_ = false;
    bool delivering_ = false;
    bool closed_ = false;
};

}  // namespace tavrin::qx::internal
