#pragma once

#include <map>
#include <mutex>
#include <string>

#include "qx/errors.h"
#include "qx/iface/ui_callback.h"

namespace tavrin::qx {

// A solution's UI event handlers, by event name and then handler name. Scripts register and
// unregister on their own threads while the host reads on its own, so one mutex guards the
// table. It is held only to look up, copy or move handlers: a handler made by a script enters
// its Lua state when it is released, so removed handlers are destroyed after the mutex is let go.
class UiCallbackImpl : public iface::UiCallback {
public:
    UiCallbackImpl() = default;
    ~UiCallbackImpl() override;
    UiCallbackImpl(const UiCallbackImpl&) = delete;
    UiCallbackImpl& operator=(const UiCallbackImpl&) = delete;

    // Keeps the handler already stored when the event holds the name, unless that one was made
    // by a script whose Lua state has closed: then the new handler replaces it.
    void registerHandler(const std::string& event, const std::string& name,
                         module::uiHandler handler) override;
    void unregisterHandler(const std::string& event, const std::string& name) override;
    bool hasEventHandlers(const std::string& event) override;
    std::map<std::string, module::uiHandler> getEventHandlers(const std::string& event) override;
    // InvalidArgument when the event holds no handler of that name.
    expected<module::uiHandler> getEventHandlerByName(const std::string& event,
                                                      const std::string& name) override;
    void reset() override;

private:
    using HandlersByName = std::map<std::string, module::uiHandler>;

    std::mutex mutex_;
    // An event is present only while it holds at least one handler.
    std::map<std::string, HandlersByName> handlers_;
};

}  // namespace tavrin::qx
