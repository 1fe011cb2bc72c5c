/*
 * Queues events from any thread and calls the matching subscribers one after another on a single
 * dispatcher thread, which the first post starts. The dispatcher swaps the whole queue out under
 * the lock and delivers it unlocked, using a list of bindings that is replaced, not edited, on
 * each change. A version number tells it when its list is out of date. Shutdown closes the bus for
 * good, drops events whose delivery has not begun and joins the thread.
 */
#include "events_bus.h"

#include <pthread.h>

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
    // Created on first use of the bus, so its exit handler is in place before any dispatcher can
    // exist.
    static ExitShutdown exitShutdown;
    return bus.get();
}

bool EventBus::onDispatcher() const {
    return dispatcherId_.load() == std::this_thread::get_id();
}

expected<void> EventBus::post(Event event) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return unexpected(QXErrc::RuntimeNotRunning);
        }
        queue_.push_back(std::move(event));
        if (!dispatcher_.joinable()) {
            dispatcher_ = std::thread([this] { dispatch(); });
            // Stored while the lock is held. The dispatcher needs that lock before it can deliver,
            // so onDispatcher() is already right inside the first callback.
            dispatcherId_.store(dispatcher_.get_id());
        }
        // False for a thread just started, which is fine: it tests the queue before it sleeps and
        // finds the event.
        wake = dispatcherWaiting_;
    }
    if (wake) {
        work_.notify_one();
    }
    return {};
}

EventBus::Bindings EventBus::publishLocked(std::vector<Binding> bindings) {
    Bindings previous =
        std::exchange(bindings_, std::make_shared<const std::vector<Binding>>(std::move(bindings)));
    bindingsVersion_.fetch_add(1, std::memory_order_release);
    return previous;
}

expected<void> EventBus::bind(Binding binding) {
    Bindings previous;  // every replaced list is released after the lock
    std::lock_guard lock(mutex_);
    if (closed_) {
        return unexpected(QXErrc::RuntimeNotRunning);
    }
    // Changes go into a copy because the dispatcher may be walking the current list without the
    // lock.
    std::vector<Binding> bindings(*bindings_);
    bindings.push_back(std::move(binding));
    previous = publishLocked(std::move(bindings));
    return {};
}

void EventBus::unbind(const EventFields& filter) {
    Bindings previous;  // may hold the last copies of the removed callables
    std::lock_guard lock(mutex_);
    std::vector<Binding> kept;
    bool removed = false;
    for (const Binding& binding : *bindings_) {
        // Compares with the binding's own filter, not with events: unbinding channel "a" leaves a
        // binding that names no channel, although that one also receives events of "a".
        if (fieldsMatch(filter, binding.filter)) {
            // Stops later calls through a list the dispatcher still holds. A callback already past
            // this check may still be running when unbind returns; drain() waits for it.
            binding.subscriber->bound.store(false);
            removed = true;
        } else {
            kept.push_back(binding);
        }
    }
    if (removed) {
        previous = publishLocked(std::move(kept));
    }
}

expected<void> EventBus::drain() {
    // A callback that waited here would wait for its own delivery to finish.
    if (onDispatcher()) {
        return unexpected(QXErrc::InvalidArgument);
    }
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, since the dispatcher empties it before it delivers the batch.
    idle_.wait(lock, [this] { return queue_.empty() && !delivering_; });
    return {};
}

expected<void> EventBus::shutdown() {
    if (onDispatcher()) {
        return unexpected(QXErrc::InvalidArgument);
    }
    Bindings bindings;
    std::vector<Event> queue;
    std::thread dispatcher;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const Binding& binding : *bindings_) {
            binding.subscriber->bound.store(false);
        }
        bindings = publishLocked({});
        queue.swap(queue_);
        // Taking the thread out under the lock leaves it to one caller to join; a later call finds
        // nothing to join and succeeds.
        dispatcher = std::move(dispatcher_);
        work_.notify_one();
        // Wakes drains that were waiting on events just dropped, because a dispatcher that finds
        // the bus closed leaves without notifying.
        idle_.notify_all();
    }
    // Released outside the lock, since destroying a callable or a value can run foreign code that
    // calls the bus. The join below must also be unlocked: the dispatcher needs the mutex to see
    // closed_.
    bindings.reset();
    queue.clear();
    if (dispatcher.joinable()) {
        dispatcher.join();
        // Its id may be given to a later thread, which must not be taken for the dispatcher.
        dispatcherId_.store(std::thread::id());
    }
    return {};
}

bool EventBus::refresh(Bindings& bindings, std::uint64_t& version) {
    const Bindings previous = std::move(bindings);  // released after the lock
    std::lock_guard lock(mutex_);
    bindings = bindings_;
    version = bindingsVersion_.load(std::memory_order_relaxed);
    return !closed_;
}

void EventBus::call(const Subscriber& subscriber, pKValue value, const std::string& text) {
    if (!subscriber.bound.load()) {
        return;
    }
    // An exception that left the thread function would end the program, so it is logged and
    // delivery goes on.
    try {
        subscriber.callback(std::move(value), text);
    } catch (const std::exception& error) {
        PLOG_ERROR << "Event callback for topic \"" << text << "\" threw: " << error.what();
    } catch (...) {
        PLOG_ERROR << "Event callback for topic \"" << text << "\" threw a non-standard "
                   << "exception";
    }
}

// The last matching binding gets the event's own reference to the value, the others copies.
void EventBus::deliver(Event& event, const std::vector<Binding>& bindings) {
    const std::string noTopic;
    const std::string& text = event.fields.topic ? *event.fields.topic : noTopic;
    const Subscriber* pending = nullptr;
    for (const Binding& binding : bindings) {
        if (fieldsMatch(binding.filter, event.fields)) {
            // Calls run one match behind. With matches A, B and C, finding B calls A, finding C
            // calls B, and C is called after the loop with the moved value.
            if (pending != nullptr) {
                call(*pending, event.value, text);
            }
            pending = binding.subscriber.get();
        }
    }
    if (pending != nullptr) {
        call(*pending, std::move(event.value), text);
    }
}

void EventBus::deliverBatch(std::vector<Event>& batch, Bindings bindings, std::uint64_t version) {
    for (Event& event : batch) {
        // If the first of three events triggers an unbind, the version goes from 5 to 6: the
        // second event refreshes, the third sees 6 and takes no lock. Closing also raises the
        // version, which ends the batch here.
        if (bindingsVersion_.load(std::memory_order_acquire) != version &&
            !refresh(bindings, version)) {
            return;
        }
        deliver(event, *bindings);
    }
}

void EventBus::dispatch() {
    pthread_setname_np(pthread_self(), "[qx->events]");
    std::vector<Event> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        dispatcherWaiting_ = true;
        work_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        dispatcherWaiting_ = false;
        if (closed_) {
            break;
        }
        // The batch is empty at this point, so the queue gets back its spare capacity. List and
        // version are read under the same lock and therefore belong together.
        batch.swap(queue_);
        Bindings bindings = bindings_;
        const std::uint64_t version = bindingsVersion_.load(std::memory_order_relaxed);
        delivering_ = true;
        lock.unlock();
        // The bindings go before the bus reports itself idle: a drain that returns has seen
        // the callables it removed destroyed, as when they were removed between deliveries.
        deliverBatch(batch, std::move(bindings), version);
        // Frees the event values unlocked, and before delivering_ is cleared, so they are gone
        // when a drain returns.
        batch.clear();
        lock.lock();
        delivering_ = false;
        if (queue_.empty()) {
            idle_.notify_all();
        }
    }
}

}  // namespace tavrin::qx::internal
