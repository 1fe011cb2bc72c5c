#include "qx/iface/lua_manager.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <plog/Log.h>
#include <sol/sol.hpp>

#include "immortal.h"
#include "qx/buffer_lua.h"

namespace tavrin::qx::iface {
namespace {

struct NamedHandler {
    std::string name;
    std::shared_ptr<const LuaManager::InitHandler> handler;
};

class InitHandlerList {
public:
    InitHandlerList() { store("buffer", &BufferLua::luaInit); }

    // Returns the handler it replaced, to be released after the lock.
    std::shared_ptr<const LuaManager::InitHandler> store(const std::string& name,
                                                         LuaManager::InitHandler handler) {
        auto shared = std::make_shared<const LuaManager::InitHandler>(std::move(handler));
        std::lock_guard lock(mutex_);
        for (auto& entry : handlers_) {
            if (entry.name == name) {
                std::swap(entry.handler, shared);
                return shared;
            }
        }
        handlers_.push_back({name, std::move(shared)});
        return nullptr;
    }

    std::vector<NamedHandler> snapshot() const {
        std::lock_guard lock(mutex_);
        return handlers_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<NamedHandler> handlers_;
};

InitHandlerList& initHandlerList() {
    static internal::Immortal<InitHandlerList> list;
    return list.get();
}

}  // namespace

expected<void> LuaManager::registerInitHandler(const std::string& name, InitHandler handler) {
    if (name.empty() || !handler) {
        return unexpected(QXErrc::InvalidArgument);
    }
    initHandlerList().store(name, std::move(handler));
    return {};
}

expected<void> LuaManager::initHandlers(sol::state_view state) {
    bool allRan = true;
    for (const auto& [name, handler] : initHandlerList().snapshot()) {
        try {
            (*handler)(state);
        } catch (const std::exception& error) {
            PLOG_ERROR << "Lua init handler \"" << name << "\" failed: " << error.what();
            allRan = false;
        }
    }
    if (!allRan) {
        return unexpected(QXErrc::OperationFailed);
    }
    return {};
}

}  // namespace tavrin::qx::iface
