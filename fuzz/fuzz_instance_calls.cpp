// The `instance` usertype's functions called from Lua with arbitrary arguments (the instance
// itself among them): every call returns or raises a Lua error, and nothing else happens.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <sol/sol.hpp>

#include "fuzz_input.h"
#include "instance_impl.h"
#include "instance_impl_lua.h"
#include "qx/iface/lua_manager.h"
#include "qx/uuid.h"

namespace {

using namespace tavrin::qx;

// Left out: the ones that wait as long as they are asked to, start or stop the instance's
// threads, or write files.
constexpr std::array kFunctions{
    "get",
    "clearLog",
    "getName",
    "getId",
    "getSolutionName",
    "getSolution",
    "getGlobalConfig",
    "getSolutionPath",
    "getStateDict",
    "setStateDict",
    "getConfigValue",
    "getConfigValueOr",
    "getConfigValueOrCreate",
    "setConfigValue",
    "setStateValue",
    "getStateValueAndDelete",
    "getInputShapes",
    "readInputSink",
    "readOutputSink",
    "flushOutputSink",
    "writeOutputSink",
    "setPause",
    "setDeltaTime",
    "setTimestamp",
    "getDeltaTime",
    "getFPS",
    "isRunning",
    "isPaused",
    "getThreadId",
    "setPerformanceCounterState",
    "writePerformanceCounter",
    "getAllPerformanceCounters",
    "getInstancePerformanceCounters",
    "setProfilerSimulationEnabled",
    "createBuffer",
};

struct Closer {
    void operator()(lua_State* L) const { lua_close(L); }
};

// Members go in reverse order: the state (and its references) before the instance.
struct Harness {
    Harness() {
        registerHandler();
        lua_atpanic(L.get(), &fuzz::throwingPanic);
        luaL_openlibs(L.get());
        sol::state_view lua(L.get());
        iface::LuaManager::initHandlers(lua);
        value = internal::makeInstanceValue(L.get(), instance);
    }

    std::shared_ptr<iface::Instance> instance =
        std::make_shared<InstanceImpl>(Uuid::randomUuid(), "fuzz", nullptr);
    std::unique_ptr<lua_State, Closer> L{luaL_newstate()};
    sol::object value;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    lua_State* L = harness.L.get();
    fuzz::FuzzInput input(data, size);
    for (int calls = 1 + input.byte() % 4; calls > 0; --calls) {
        lua_getglobal(L, "instance");
        lua_getfield(L, -1, kFunctions[input.byte() % kFunctions.size()]);
        lua_remove(L, -2);
        const int arguments = input.byte() % 6;
        for (int argument = 0; argument < arguments; ++argument) {
            fuzz::pushValue(L, input, harness.value);
        }
        (void)lua_pcall(L, arguments, 0, 0);
        lua_settop(L, 0);
    }
    lua_gc(L, LUA_GCCOLLECT);
    return 0;
}
