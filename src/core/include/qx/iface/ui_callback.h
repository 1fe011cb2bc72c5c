#pragma once

// The operations keep the slot order that compiled plug-ins rely on: do not reorder, insert
// or remove virtual functions.

#include <functional>
#include <map>
#include <string>

#include "qx/errors.h"
#include "qx/export.h"
#include "qx/kvalue.h"

namespace tavrin::qx {

namespace module {
// A user-interface event handler: gets the event's name and value, returns its answer.
using uiHandler = std::function<pKValue(const std::string& event, const pKValue& value)>;
}  // namespace module

namespace iface {

// A solution's registry of user-interface event handlers, keyed by event and handler name.
class QX_API UiCallback {
public:
    virtual ~UiCallback();
    virtual void registerHandler(const std::string& event, const std::string& name,
                                 module::uiHandler handler) = 0;
    virtual void unregisterHandler(const std::string& event, const std::string& name) = 0;
    virtual bool hasEventHandlers(const std::string& event) = 0;
    virtual std::map<std::string, module::uiHandler> getEventHandlers(const std::string& event) = 0;
    virtual expected<module::uiHandler> getEventHandlerByName(const std::string& event,
                                                              const std::string& name) = 0;
    virtual void reset() = 0;

protected:
    UiCallback() = default;
    UiCallback(const UiCallback&) = delete;
    UiCallback& operator=(const UiCallback&) = delete;
};

}  // namespace iface
}  // namespace tavrin::qx
