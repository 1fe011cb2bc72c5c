#include "solution_impl_lua.h"

#include <plog/Log.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <sol/sol.hpp>

#include "qx/iface/ui_callback.h"
#include "qx/kvalue.h"
#include "qx/lua_convert.h"
#include "solution_impl.h"

namespace tavrin::qx {

namespace internal {
namespace {

// Registry key of the table that links `solution` values to their solution. Its keys are weak,
// so a link goes when the script drops its last copy of the value.
constexpr const char* kSolutionLinksKey = "tavrin.qx.solution_links";

// What a linked value stands for, held weakly so that the value can tell it has gone.
template <class T>
struct ValueLink {
    std::weak_ptr<T> object;
};

// The metatable is set through the C API rather than the global setmetatable, which the
// script may have replaced by then (its top-level code runs before any value is made).
sol::table makeWeakKeyedTable(sol::state_view& lua) {
    sol::table table = lua.create_table();
    sol::table weakKeys = lua.create_table();
    weakKeys["__mode"] = "k";
    lua_State* L = lua.lua_state();
    table.push(L);
    weakKeys.push(L);
    lua_setmetatable(L, -2);
    lua_pop(L, 1);
    return table;
}

sol::table linkTable(sol::state_view& lua, const char* key) {
    sol::object existing = lua.registry()[key];
    if (existing.get_type() == sol::type::table) {
        return existing.as<sol::table>();
    }
    sol::table links = makeWeakKeyedTable(lua);
    lua.registry()[key] = links;
    return links;
}

// Nothing for a value that was pushed without a link.
template <class T>
std::optional<std::weak_ptr<T>> findLink(const sol::object& value, const char* key) {
    sol::state_view lua(value.lua_state());
    sol::object links = lua.registry()[key];
    if (links.get_type() != sol::type::table) {
        return std::nullopt;
    }
    sol::object link = links.as<sol::table>()[value];
    if (!link.is<ValueLink<T>>()) {
        return std::nullopt;
    }
    return link.as<ValueLink<T>&>().object;
}

}  // namespace

sol::object makeSolutionValue(lua_State* L, const std::shared_ptr<iface::Solution>& solution) {
    if (!solution) {
        return sol::make_object(L, sol::lua_nil);
    }
    sol::state_view lua(L);
    sol::object value = sol::make_object(L, solution.get());
    linkTable(lua, kSolutionLinksKey).set(value, ValueLink<iface::Solution>{solution});
    return value;
}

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

std::string dummy() {
    return "";
}

// Whether the global `name` already carries the marker. Indexing it may run a metamethod that
// raises, so the look-up runs as a protected call.
bool isPrepared(sol::state_view& lua, const char* name) {
    sol::object existing = lua[name];
    const sol::type type = existing.get_type();
    if (type != sol::type::table && type != sol::type::userdata) {
        return false;
    }
    sol::table scratch = lua.create_table();
    scratch.set_function("probe", [](sol::table holder) {
        sol::object marker = holder["dummy"];
        return marker != sol::lua_nil;
    });
    sol::protected_function probe = scratch["probe"];
    sol::protected_function_result result = probe(existing);
    return result.valid() && result.get<bool>();
}

void registerOperations(sol::table& type) {
    type["registerUiCallback"] = sol::protect(&registerUiCallback);
    type["unregisterUiCallback"] = sol::protect(&unregisterUiCallback);
    type["unregisterConfigMenu"] = sol::protect(&unregisterConfigMenu);
    type["registerConfigMenu"] = sol::protect(&registerConfigMenu);
    type["registerExportConfigCallback"] = sol::protect(&registerExportConfigCallback);
    type["unregisterExportConfigCallback"] = sol::protect(&unregisterExportConfigCallback);
    type["dummy"] = &dummy;
}

}  // namespace

bool SolutionImpl::luaInit(sol::state_view& lua) {
    if (isPrepared(lua, "solution")) {
        return false;
    }
    lua.new_usertype<iface::Solution>("solution");
    sol::table type = lua["solution"];
    registerOperations(type);
    return true;
}

}  // namespace tavrin::qx
