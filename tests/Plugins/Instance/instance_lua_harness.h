#pragma once

// A Lua state made and prepared the way the plug-in prepares its own, for driving the
// `instance` usertype from tests with chunks of Lua code.

#include <memory>
#include <string>

#include <sol/sol.hpp>

#include "instance_impl_lua.h"
#include "qx/factory.h"
#include "qx/iface/lua_manager.h"
#include "qx/iface/script_engine.h"
#include "qx/kvalue.h"
#include "qx/lua_convert.h"
#include "test_support.h"

namespace tavrin::qx::test {

using ScriptEngineFactory = api::factory::Factory<iface::ScriptEngine, const std::string&, bool>;

// What a chunk gave: whether it ran without an error, the error's text, and its first result.
struct ChunkResult {
    bool ok = false;
    std::string error;
    KValue value;
};

class ScriptState {
public:
    enum class Preparation { InitHandlers, None };

    explicit ScriptState(Preparation preparation = Preparation::InitHandlers) {
        registerPluginOnce();
        engine_ =
            ScriptEngineFactory::create("DEFAULT", fixture("usertype", "eval.lua"), false).value();
        if (preparation == Preparation::InitHandlers) {
            auto state = engine_->acquireState();
            (void)iface::LuaManager::initHandlers(state.state());
        }
    }

    iface::ScriptEngine& engine() { return *engine_; }

    // Drops the engine, closing its state, as a worker does when it ends.
    void close() { engine_.reset(); }

    // Makes `instance` the global `name`, as a value that notices when the instance is gone.
    void setInstance(const std::string& name, const std::shared_ptr<iface::Instance>& instance) {
        auto state = engine_->acquireState();
        state.state()[name] = internal::makeInstanceValue(state.state().lua_state(), instance);
    }

    // Runs `code` as a protected call under the state lock.
    ChunkResult run(const std::string& code) {
        auto state = engine_->acquireState();
        sol::protected_function eval = state.state()["eval"];
        sol::protected_function_result result = eval(code);
        ChunkResult outcome;
        outcome.ok = result.valid();
        if (outcome.ok) {
            outcome.value = api::lua::fromSolObject(result.get<sol::object>());
        } else {
            sol::error error = result;
            outcome.error = error.what();
        }
        return outcome;
    }

private:
    std::shared_ptr<iface::ScriptEngine> engine_;
};

}  // namespace tavrin::qx::test
