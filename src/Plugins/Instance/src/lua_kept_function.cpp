#include "lua_kept_function.h"

#include <utility>

#include <sol/sol.hpp>

namespace tavrin::qx::internal {

struct KeptLuaFunction::Holder {
    Holder(lua_State* mainThread, const sol::protected_function& kept)
        : guard(iface::ScriptEngine::guardOf(mainThread)),
          function(sol::reference(mainThread, sol::ref_index{kept.registry_index()}),
                   sol::reference(mainThread,
                                  sol::ref_index{kept.get_error_handler().registry_index()})) {}

    // A thread that drops the last copy may hold another state itself, so it never waits for
    // this one: when another thread is inside the state, the reference is left to the state,
    // which frees it when it closes.
    ~Holder() {
        if (const auto liveGuard = guard.lock()) {
            const std::unique_lock lock(liveGuard->mutex(), std::try_to_lock);
            if (lock.owns_lock() && liveGuard->isOpen()) {
                function = sol::protected_function();
                return;
            }
        }
        function.abandon();
    }

    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    std::weak_ptr<iface::ScriptEngine::StateGuard> guard;
    sol::protected_function function;
};

KeptLuaFunction::Entry::Entry(const Holder* holder,
                              std::shared_ptr<iface::ScriptEngine::StateGuard> guard)
    : holder_(holder),
      guard_(std::move(guard)),
      lock_(guard_ ? guard_->enter() : std::unique_lock<iface::ScriptEngine::Mutex>()) {}

const sol::protected_function& KeptLuaFunction::Entry::function() const noexcept {
    return holder_->function;
}

lua_State* KeptLuaFunction::Entry::state() const noexcept {
    return holder_->function.lua_state();
}

KeptLuaFunction::KeptLuaFunction(lua_State* mainThread, const sol::protected_function& function)
    : holder_(std::make_shared<const Holder>(mainThread, function)) {}

KeptLuaFunction::Entry KeptLuaFunction::enter() const {
    return Entry(holder_.get(), holder_->guard.lock());
}

bool KeptLuaFunction::stateIsOpen() const noexcept {
    const auto guard = holder_->guard.lock();
    return guard && guard->isOpen();
}

}  // namespace tavrin::qx::internal
