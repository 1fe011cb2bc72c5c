#pragma once

// The state behind api::events: the queue, the bindings and the dispatcher thread, under one
// mutex that is never held while a callback runs or is destroyed.

#include <atomic>
#include <condition_variable>
#include <deque>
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
    void dispatch();
    void deliver(const Event& event, const std::vector<std::shared_ptr<Subscriber>>& targets);
    std::vector<std::shared_ptr<Subscriber>> targetsLocked(const Event& event) const;
    bool onDispatcher() const;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<Event> queue_;
    std::vector<Binding> bindings_;
    std::thread dispatcher_;
    std::atomic<std::thread::id> dispatcherId_;
    bool delivering_ = false;
    bool closed_ = false;
};

}  // namespace tavrin::qx::internal
