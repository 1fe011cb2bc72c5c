#include "ui_callback_impl.h"

#include <plog/Log.h>

#include <utility>

#include "solution_impl_lua.h"

namespace tavrin::qx {

UiCallbackImpl::~UiCallbackImpl() = default;

void UiCallbackImpl::registerHandler(const std::string& event, const std::string& name,
                                     module::uiHandler handler) {
    // A refused handler, or the closed one it replaces, ends up in `handler` and is released
    // on return, outside the mutex.
    bool stored = false;
    {
        const std::lock_guard lock(mutex_);
        auto [slot, added] = handlers_[event].try_emplace(name, std::move(handler));
        stored = added || internal::hasClosedState(slot->second);
        if (!added && stored) {
            slot->second.swap(handler);
        }
    }
    if (stored) {
        PLOG_VERBOSE << "Registering UI handler " << name << " for event " << event;
    } else {
        PLOG_WARNING << "UI handler " << name << " already registered for event " << event;
    }
}

void UiCallbackImpl::unregisterHandler(const std::string& event, const std::string& name) {
    // Released on return, after the mutex.
    module::uiHandler removed;
    bool eventFound = false;
    {
        const std::lock_guard lock(mutex_);
        const auto found = handlers_.find(event);
        if (found != handlers_.end()) {
            eventFound = true;
            auto& handlers = found->second;
            if (auto node = handlers.extract(name)) {
                removed = std::move(node.mapped());
            }
            if (handlers.empty()) {
                handlers_.erase(found);
            }
        }
    }
    if (eventFound) {
        PLOG_VERBOSE << "Unregistering UI handler " << name << " for event " << event;
    } else {
        PLOG_WARNING << "UI handler " << name << " not registered for event " << event;
    }
}

bool UiCallbackImpl::hasEventHandlers(const std::string& event) {
    const std::lock_guard lock(mutex_);
    const auto found = handlers_.find(event);
    return found != handlers_.end() && !found->second.empty();
}

std::map<std::string, module::uiHandler> UiCallbackImpl::getEventHandlers(
    const std::string& event) {
    if (!hasEventHandlers(event)) {
        return {};
    }
    const std::lock_guard lock(mutex_);
    const auto found = handlers_.find(event);
    return found != handlers_.end() ? found->second : HandlersByName();
}

expected<module::uiHandler> UiCallbackImpl::getEventHandlerByName(const std::string& event,
                                                                  const std::string& name) {
    const std::lock_guard lock(mutex_);
    const auto foundEvent = handlers_.find(event);
    if (foundEvent == handlers_.end()) {
        return unexpected(QXErrc::InvalidArgument);
    }
    const auto foundName = foundEvent->second.find(name);
    if (foundName == foundEvent->second.end()) {
        return unexpected(QXErrc::InvalidArgument);
    }
    return foundName->second;
}

void UiCallbackImpl::reset() {
    // Declared before the lock, so the handlers are released after the mutex.
    std::map<std::string, HandlersByName> removed;
    const std::lock_guard lock(mutex_);
    removed.swap(handlers_);
}

}  // namespace tavrin::qx
