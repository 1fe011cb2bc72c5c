/*
 * Forwards the public event calls to the single event bus, packing the optional channel, instance
 * and topic into one set of fields. Posting and binding first ask whether a test wants them to
 * fail.
 */
#include <memory>
#include <utility>

#include "events_bus.h"
#include "fault_injection.h"

namespace tavrin::qx::api::events {
namespace {

using internal::EventBus;
using internal::EventFields;
using testing::CoreCall;

}  // namespace

expected<void> postEvent(pKValue value, std::optional<std::string> channel,
                         std::optional<Uuid> instanceId, std::optional<std::string> topic) {
    // An injected error is returned before the bus is reached, so the event is not queued.
    if (auto fault = internal::injectedFault(CoreCall::PostEvent); !fault) {
        return fault;
    }
    return EventBus::instance().post(
        {std::move(value), EventFields{std::move(channel), instanceId, std::move(topic)}});
}

expected<void> bindEvent(EventCallback callback, std::optional<std::string> channel,
                         std::optional<Uuid> instanceId, std::optional<std::string> topic) {
    if (auto fault = internal::injectedFault(CoreCall::BindEvent); !fault) {
        return fault;
    }
    // Refused here, so the caller learns of an empty callback at once rather than at a later
    // delivery.
    if (!callback) {
        return unexpected(QXErrc::InvalidArgument);
    }
    return EventBus::instance().bind({EventFields{std::move(channel), instanceId, std::move(topic)},
                                      std::make_shared<internal::Subscriber>(std::move(callback))});
}

expected<void> unbindEvents(std::optional<std::string> channel, std::optional<Uuid> instanceId,
                            std::optional<std::string> topic) {
    // Absent fields match everything, so a call without arguments removes every binding. Matching
    // nothing still counts as success.
    EventBus::instance().unbind(EventFields{std::move(channel), instanceId, std::move(topic)});
    return {};
}

expected<void> drain() {
    return EventBus::instance().drain();
}

expected<void> shutdown() {
    return EventBus::instance().shutdown();
}

}  // namespace tavrin::qx::api::events
