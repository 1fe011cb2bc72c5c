#include "events_bus.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <plog/Log.h>

#include "immortal.h"

namespace tavrin::qx::internal {
namespace {

template <class T>
bool fieldMatches(const std::optional<T>& filter, const std::optional<T>& candidate) {
    return !filter || (candidate && *filter == *candidate);
}

// Runs shutdown at static destruction, so the dispatcher is joined before the program ends.
struct ExitShutdown {
    ~ExitShutdown() { (void)EventBus::instance().shutdown(); }
};

}  // namespace

bool fieldsMatch(const EventFields& filter, const EventFields& candidate) {
    return fieldMatches(filter.channel, candidate.channel) &&
           fieldMatches(filter.instanceId, candidate.instanceId) &&
           fieldMatches(filter.topic, candidate.topic);
}

EventBus& EventBus::instance() {
    static Immortal<EventBus> bus;
    static ExitShutdown exitShutdown;
    return bus.get();
}

bool EventBus::onDispatcher() const {
    return dispatcherId_.load() == std::this_thread::get_id();
}

expected<void> EventBus::post(Event event) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return unexpected(QXErrc::RuntimeNotRunning);
    }
    queue_.push_back(std::move(event));
    if (!dispatcher_.joinable()) {
        dispatcher_ = std::thread([this] { dispatch(); });
        dispatcherId_.store(dispatcher_.get_id());
    }
    work_.notify_one();
    return {};
}

expected<void> EventBus::bind(Binding binding) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return unexpected(QXErrc::RuntimeNotRunning);
    }
    bindings_.push_back(std::move(binding));
    return {};
}

void EventBus::unbind(const EventFields& filter) {
    std::vector<Binding> removed;
    {
        std::lock_guard lock(mutex_);
        auto kept = std::stable_partition(
            bindings_.begin(), bindings_.end(),
            [&filter](const Binding& binding) { return !fieldsMatch(filter, binding.filter); });
        for (auto binding = kept; binding != bindings_.end(); ++binding) {
            binding->subscriber->bound.store(false);
            removed.push_back(std::move(*binding));
        }
        bindings_.erase(kept, bindings_.end());
    }
}

expected<void> EventBus::drain() {
    if (onDispatcher()) {
        return unexpected(QXErrc::InvalidArgument);
    }
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !delivering_; });
    return {};
}

expected<void> EventBus::shutdown() {
    if (onDispatcher()) {
        return unexpected(QXErrc::InvalidArgument);
    }
    std::vector<Binding> bindings;
    std::deque<Event> queue;
    std::thread dispatcher;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        bindings.swap(bindings_);
        queue.swap(queue_);
        dispatcher = std::move(dispatcher_);
        for (Binding& binding : bindings) {
            binding.subscriber->bound.store(false);
        }
        work_.notify_one();
        idle_.notify_all();
    }
    bindings.clear();
    queue.clear();
    if (dispatcher.joinable()) {
        dispatcher.join();
        // Its id may be given to a later thread, which must not be taken for the dispatcher.
        dispatcherId_.store(std::thread::id());
    }
    return {};
}

std::vector<std::shared_ptr<Subscriber>> EventBus::targetsLocked(const Event& event) const {
    std::vector<std::shared_ptr<Subscriber>> targets;
    for (const Binding& binding : bindings_) {
        if (fieldsMatch(binding.filter, event.fields)) {
            targets.push_back(binding.subscriber);
        }
    }
    return targets;
}

void EventBus::deliver(const Event& event,
                       const std::vector<std::shared_ptr<Subscriber>>& targets) {
    const std::string text = event.fields.topic.value_or("");
    for (const auto& target : targets) {
        if (!target->bound.load()) {
            continue;
        }
        try {
            target->callback(event.value, text);
        } catch (const std::exception& error) {
            PLOG_ERROR << "Event callback for topic \"" << text << "\" threw: " << error.what();
        } catch (...) {
            PLOG_ERROR << "Event callback for topic \"" << text << "\" threw a non-standard "
                       << "exception";
        }
    }
}

void EventBus::dispatch() {
    pthread_setname_np(pthread_self(), "[qx->events]");
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (closed_) {
            break;
        }
        std::optional<Event> event(std::move(queue_.front()));
        queue_.pop_front();
        auto targets = targetsLocked(*event);
        delivering_ = true;
        lock.unlock();
        deliver(*event, targets);
        targets.clear();
        event.reset();
        lock.lock();
        delivering_ = false;
        if (queue_.empty()) {
            idle_.notify_all();
        }
    }
}

}  // namespace tavrin::qx::internal
