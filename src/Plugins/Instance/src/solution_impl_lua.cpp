#include "solution_impl_lua.h"

#include <plog/Log.h>

#include <memory>
#include <string>
#include <utility>

#include <sol/sol.hpp>

#include "lua_kept_function.h"
#include "lua_usertype_support.h"
#include "qx/iface/ui_callback.h"
#include "qx/kvalue.h"
#include "qx/lua_convert.h"
#include "solution_impl.h"

namespace tavrin::qx {

namespace internal {
namespace {

// Registry key of the table that links `solution` values to their solution.
constexpr const char* kSolutionLinksKey = "tavrin.qx.solution_links";

}  // namespace

sol::object makeSolutionValue(lua_State* L, const std::shared_ptr<iface::Solution>& solution) {
    if (!solution) {
        return sol::make_object(L, sol::lua_nil);
    }
    return makeLinkedValue(L, solution.get(), std::weak_ptr<iface::Solution>(solution),
                           kSolutionLinksKey);
}

}  // namespace internal

namespace {

using internal::KeptLuaFunction;

constexpr const char* kGoneSolution = "solution no longer exists";

// The error value of a failed call as text: a string unchanged, a number in Lua's text form,
// anything else empty.
std::string errorText(const sol::protected_function_result& result) {
    const sol::error error = result;
    return error.what();
}

// The first result of a call that succeeded; no result converts as nil does.
KValue firstResult(const sol::protected_function_result& result) {
    if (result.return_count() == 0) {
        return api::lua::fromSolObject(sol::object());
    }
    return api::lua::fromSolObject(result.get<sol::object>());
}

// The raise leaves through the nearest protected call on the state, or through the engine's
// panic function as a C++ exception when there is none.
[[noreturn]] void raiseLuaError(lua_State* L, const std::string& message) {
    luaL_error(L, "%s", message.c_str());
    __builtin_unreachable();
}

// The closures below keep the script's function and enter its state only through it.

class LuaUiHandler {
public:
    LuaUiHandler(KeptLuaFunction function, std::string name)
        : function_(std::move(function)), name_(std::move(name)) {}

    pKValue operator()(const std::string& event, const pKValue& value) const {
        const auto entry = function_.enter();
        if (!entry) {
            PLOG_WARNING << "Skipping " << event << " callback named " << name_
                         << ": its Lua state has closed";
            return nullptr;
        }
        return runLuaUiHandler(entry, event, value);
    }

    bool stateIsOpen() const noexcept { return function_.stateIsOpen(); }

private:
    // Only the value reaches Lua, not the event.
    pKValue runLuaUiHandler(const KeptLuaFunction::Entry& entry, const std::string& event,
                            const pKValue& value) const {
        lua_State* L = entry.state();
        const sol::object argument =
            value ? api::lua::toSolObject(*value, L) : sol::make_object(L, sol::lua_nil);
        const sol::protected_function_result result = entry.function()(argument);
        if (!result.valid()) {
            PLOG_ERROR << "Failed to run " << event << " callback named " << name_
                       << ". Reason: " << errorText(result) << "\n";
            return nullptr;
        }
        return std::make_shared<KValue>(firstResult(result));
    }

    KeptLuaFunction function_;
    std::string name_;
};

class LuaConfigMenuHandler {
public:
    explicit LuaConfigMenuHandler(KeptLuaFunction function) : function_(std::move(function)) {}

    pKValue operator()(const std::string& a, const std::string& b, const std::string& c) const {
        const auto entry = function_.enter();
        if (!entry) {
            PLOG_WARNING << "Skipping " << a << " callback named " << b
                         << ": its Lua state has closed";
            return nullptr;
        }
        return runLuaConfigMenuHandler(entry, a, b, c);
    }

    bool stateIsOpen() const noexcept { return function_.stateIsOpen(); }

private:
    static pKValue runLuaConfigMenuHandler(const KeptLuaFunction::Entry& entry,
                                           const std::string& a, const std::string& b,
                                           const std::string& c) {
        std::string failure;
        {
            const sol::protected_function_result result = entry.function()(a, b, c);
            if (result.valid()) {
                return std::make_shared<KValue>(firstResult(result));
            }
            failure = errorText(result);
        }
        PLOG_ERROR << "Failed to run " << a << " callback named " << b << ". Reason: " << failure
                   << "\n";
        PLOG_ERROR << "Possibly the instance json is invalid or missing keys";
        raiseLuaError(entry.state(), failure);
    }

    KeptLuaFunction function_;
};

class LuaExportConfigCallback {
public:
    explicit LuaExportConfigCallback(KeptLuaFunction function) : function_(std::move(function)) {}

    void operator()() const {
        const auto entry = function_.enter();
        if (entry) {
            runLuaExportConfigCallback(entry);
        }
    }

private:
    static void runLuaExportConfigCallback(const KeptLuaFunction::Entry& entry) {
        std::string failure;
        {
            const sol::protected_function_result result = entry.function()();
            if (result.valid()) {
                return;
            }
            failure = errorText(result);
        }
        PLOG_ERROR << "Failed to run onExportConfig. Reason: " << failure << "\n";
        raiseLuaError(entry.state(), failure);
    }

    KeptLuaFunction function_;
};

template <class Closure, class Handler>
bool isClosedClosure(const Handler& handler) {
    const auto* closure = handler.template target<Closure>();
    return closure != nullptr && !closure->stateIsOpen();
}

// The solution an operation works on, held for the length of the call. sol2 has already
// checked that self is a `solution` value; it sits at stack index 1 of the calling thread.
std::shared_ptr<iface::Solution> solutionOrRaise(iface::Solution& self, lua_State* L) {
    const sol::object value(L, 1);
    const auto link = internal::findLink<iface::Solution>(value, internal::kSolutionLinksKey);
    auto solution = link ? link->lock() : self.weak_from_this().lock();
    if (!solution) {
        raiseLuaError(L, kGoneSolution);
    }
    return solution;
}

// The operations, in registration order. Native results are dropped: a refusal shows only in
// the log.

void registerUiCallback(iface::Solution& self, const std::string& event, const std::string& name,
                        const sol::protected_function& function, sol::this_state L,
                        sol::this_main_state mainThread) {
    const auto solution = solutionOrRaise(self, L);
    solution->uiCallback()->registerHandler(
        event, name, LuaUiHandler(KeptLuaFunction(mainThread, function), name));
}

void unregisterUiCallback(iface::Solution& self, const std::string& event, const std::string& name,
                          sol::this_state L) {
    solutionOrRaise(self, L)->uiCallback()->unregisterHandler(event, name);
}

void unregisterConfigMenu(iface::Solution& self, const std::string& name, sol::this_state L) {
    (void)solutionOrRaise(self, L)->removeConfigWindow(name);
}

void registerConfigMenu(iface::Solution& self, const std::string& name, const std::string& text1,
                        const std::string& text2, const sol::protected_function& function,
                        sol::this_state L, sol::this_main_state mainThread) {
    const auto solution = solutionOrRaise(self, L);
    (void)solution->addConfigWindow(name, text1, text2,
                                    LuaConfigMenuHandler(KeptLuaFunction(mainThread, function)));
}

void registerExportConfigCallback(iface::Solution& self, const sol::protected_function& function,
                                  sol::this_state L, sol::this_main_state mainThread) {
    const auto solution = solutionOrRaise(self, L);
    (void)solution->registerExportConfigCallback(
        LuaExportConfigCallback(KeptLuaFunction(mainThread, function)));
}

void unregisterExportConfigCallback(iface::Solution& self, sol::this_state L) {
    (void)solutionOrRaise(self, L)->unregisterExportConfigCallback();
}

void registerOperations(sol::table& type) {
    type["registerUiCallback"] = sol::protect(&registerUiCallback);
    type["unregisterUiCallback"] = sol::protect(&unregisterUiCallback);
    type["unregisterConfigMenu"] = sol::protect(&unregisterConfigMenu);
    type["registerConfigMenu"] = sol::protect(&registerConfigMenu);
    type["registerExportConfigCallback"] = sol::protect(&registerExportConfigCallback);
    type["unregisterExportConfigCallback"] = sol::protect(&unregisterExportConfigCallback);
}

}  // namespace

bool internal::hasClosedState(const module::uiHandler& handler) {
    return isClosedClosure<LuaUiHandler>(handler);
}

bool internal::hasClosedState(const ui::configMenuHandler& handler) {
    return isClosedClosure<LuaConfigMenuHandler>(handler);
}

bool SolutionImpl::luaInit(sol::state_view& lua) {
    return internal::registerUsertype<iface::Solution>(lua, "solution", &registerOperations);
}

}  // namespace tavrin::qx
