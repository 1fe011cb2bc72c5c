#pragma once

// Helpers of the solution tests: solution folders written on the fly, solutions and instances
// ready to link, and Lua functions through which scripts report on their thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <sol/sol.hpp>

#include "instance_impl.h"
#include "qx/iface/lua_manager.h"
#include "qx/thread.h"
#include "solution_impl.h"
#include "test_support.h"

namespace tavrin::qx::test {

// Registers the plug-in, the `solution` usertype, the probe and the Lua functions
// `threadStorage()` (the calling thread's storage kind as a number, 0 when unreadable) and
// `threadRegistered()` (whether the host's registry knows the calling thread).
inline void prepareSolutionTests() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerPluginOnce();
        (void)iface::LuaManager::registerInitHandler("solution", &SolutionImpl::luaInit);
        (void)iface::LuaManager::registerInitHandler(
            "solution-test-thread", [](sol::state_view& lua) {
                lua.set_function("threadStorage", [] {
                    const auto storage = api::thread::getThreadStorage();
                    return storage ? static_cast<int>(*storage) : 0;
                });
                lua.set_function("threadRegistered",
                                 [] { return api::thread::current::isWorkerThread(); });
                return true;
            });
    });
    (void)luaProbe();
}

// The absolute path of a fixture solution folder.
inline std::string solutionFixture(const std::string& name) {
    return std::filesystem::absolute(fixture("solution", name)).string();
}

// A solution folder in a temporary folder: a base configuration naming the solution, an
// instance script and, unless empty, the given solution script.
class SolutionFolder {
public:
    explicit SolutionFolder(const std::string& solutionScript,
                            const std::string& instanceScript = "function onCreateInstance() end",
                            const std::string& baseConfig = R"({"SolutionName": "Temp"})") {
        dir_.write("base_config.json", baseConfig);
        dir_.write("lua/index.lua", instanceScript);
        if (!solutionScript.empty()) {
            dir_.write("lua/solution.lua", solutionScript);
        }
    }

    std::string path() const { return dir_.path().string(); }

private:
    TempDir dir_;
};

// An initialised solution owned by a shared pointer.
inline std::shared_ptr<SolutionImpl> makeSolution(const std::string& path) {
    auto solution = std::make_shared<SolutionImpl>(path);
    const auto initialized = solution->initialize();
    EXPECT_TRUE(initialized) << path << ": " << initialized.error().message();
    return solution;
}

// An instance with Lua workers, so that linking loads the instance script into it.
inline std::shared_ptr<InstanceImpl> makeLinkableInstance(const std::string& name) {
    auto instance = makeInstance(name);
    EXPECT_TRUE(instance->initialize());
    return instance;
}

// Resets the calling thread's storage kind, so that each case starts from a new thread's state.
inline void resetThreadStorage() {
    (void)api::thread::setThreadStorage(StorageType::Unset);
}

}  // namespace tavrin::qx::test
