#pragma once

// The core's event bus. postEvent only queues: one dispatcher thread of the bus, started by the
// first post, delivers the events in the order they were posted, so a callback never runs on the
// poster's thread while the poster holds its own locks, and never re-entrantly. A blocking
// callback holds up every later delivery. The dispatcher is not registered with the thread
// registry, so a callback there sees current::isWorkerThread() false unless it registers itself.
//
// A binding matches an event when each of its three fields is absent, or engaged and equal to the
// event's engaged field (an engaged "" is an ordinary value). Matching is done when the event is
// delivered, against the bindings of that moment. The callback gets the value as posted (it may
// be empty and is shared by every callback: read-only) and the event's topic, or "" without one.
//
// Callbacks run outside the bus's lock, each from a strong copy that the dispatcher destroys
// after the call; so a callback may bind, unbind or post, and unbindEvents returns without
// waiting for a delivery already running. A callback that throws is logged and the dispatcher
// goes on with the next one. The bus is never destroyed; at exit it runs shutdown().

#include <functional>
#include <optional>
#include <string>

#include "qx/errors.h"
#include "qx/export.h"
#include "qx/kvalue.h"
#include "qx/uuid.h"

namespace tavrin::qx::api::events {

using EventCallback = std::function<void(pKValue, std::string)>;

// RuntimeNotRunning (76) after shutdown().
QX_API expected<void> postEvent(pKValue value, std::optional<std::string> channel,
                                std::optional<Uuid> instanceId, std::optional<std::string> topic);

// InvalidArgument (15) for an empty callback; RuntimeNotRunning (76) after shutdown().
QX_API expected<void> bindEvent(EventCallback callback, std::optional<std::string> channel,
                                std::optional<Uuid> instanceId, std::optional<std::string> topic);

// Removes every binding that the filter matches by the same rule, the filter standing for the
// binding and the binding for the event: an absent filter field matches any binding, an engaged
// one only bindings with that field engaged and equal. No later delivery reaches them.
// The removed callbacks are destroyed outside the bus's lock: on the calling thread, or on the
// dispatcher after a delivery to them that is under way.
QX_API expected<void> unbindEvents(std::optional<std::string> channel,
                                   std::optional<Uuid> instanceId,
                                   std::optional<std::string> topic);

// Waits until the queue is empty and no delivery runs. InvalidArgument (15) on the dispatcher
// thread, which would wait for itself.
QX_API expected<void> drain();

// For the host: refuses later posts and binds, drops the queue and every binding (destroying the
// callbacks on the calling thread) and joins the dispatcher after its current delivery.
// InvalidArgument (15) on the dispatcher thread.
QX_API expected<void> shutdown();

}  // namespace tavrin::qx::api::events
