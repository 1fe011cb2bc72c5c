#pragma once

// Runs the cases of the script fixtures/workers/stopping.lua, which keep a stop, a load or a
// start of their instance waiting. The instance's name picks the case.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "instance_impl.h"
#include "qx/thread.h"
#include "test_support.h"

namespace tavrin::qx::test {

inline const std::string kStoppingScript = fixture("workers", "stopping.lua");

// An initialised instance named after its case.
inline std::shared_ptr<InstanceImpl> stoppingCase(const std::string& name) {
    registerPluginOnce();
    (void)logCapture();
    luaProbe().clear();
    auto instance = makeInstance(name);
    EXPECT_TRUE(instance->initialize());
    return instance;
}

// Loads and starts `instance` on a thread of its own, as a controller would, and stops it from
// this thread once a script has probed `reached`. How long the stop took, until that thread
// too was done.
inline std::chrono::milliseconds stopOnceReached(InstanceImpl& instance,
                                                 const std::string& reached) {
    std::thread launcher([&instance] {
        if (instance.lua()->loadLuaScript(kStoppingScript)) {
            (void)instance.start();
        }
    });
    EXPECT_TRUE(waitUntil([&] { return luaProbe().count(reached) > 0; })) << reached;
    const auto begin = std::chrono::steady_clock::now();
    (void)instance.stop();
    launcher.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 begin);
}

// Stops what a case left running and waits for the threads it handed work to.
inline void endCase(InstanceImpl& instance) {
    (void)instance.stop();
    EXPECT_TRUE(waitUntil([] { return api::thread::detachedThreadCount == 0; }));
}

}  // namespace tavrin::qx::test
