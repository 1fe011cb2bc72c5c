/*
 * Each thread prepares its own Lua state, reports itself ready and sleeps until its index falls
 * below active_. While active it loops without the mutex, touching only a relaxed read of active_
 * and its own counter. The constructor returns once every thread has reported, so preparation
 * stays out of what is measured later.
 */
#include "bare_lua_threads.h"

#include <stdexcept>

#include <sol/sol.hpp>

#include "bench_support.h"

namespace tavrin::qx::bench {

BareLuaThreads::BareLuaThreads(int count, const std::string& script, const std::string& initFn,
                               const std::string& runFn)
    : counters_(static_cast<std::size_t>(count)) {
    // counters_ already has its full size here, so the reference that run() takes to its element
    // stays valid.
    for (int index = 0; index < count; ++index) {
        threads_.emplace_back(
            [this, index, script, initFn, runFn] { run(index, script, initFn, runFn); });
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this, count] { return ready_ == count; });
}

BareLuaThreads::~BareLuaThreads() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        // The inner loop of run() looks at active_ alone, so ending_ would not stop a thread that
        // is busy calling.
        active_ = 0;
    }
    changed_.notify_all();
}

void BareLuaThreads::activate(int count) {
    {
        std::lock_guard lock(mutex_);
        // Changed under the mutex although atomic: otherwise a thread between its test and its
        // sleep could miss the wake-up.
        active_ = count;
    }
    changed_.notify_all();
}

std::uint64_t BareLuaThreads::calls() const {
    std::uint64_t total = 0;
    for (const auto& counter : counters_) {
        total += counter.calls.load(std::memory_order_relaxed);
    }
    return total;
}

bool BareLuaThreads::waitUntilActive(int index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this, index] { return ending_ || index < active_; });
    return !ending_;
}

void BareLuaThreads::run(int index, const std::string& script, const std::string& initFn,
                         const std::string& runFn) {
    const auto engine = preparedEngine(script);
    const auto handle = engine->acquireState();
    lua_State* L = handle->lua_state();
    lua_getglobal(L, initFn.c_str());
    lua_pushnil(L);
    const bool initialised = lua_pcall(L, 1, 0, 0) == LUA_OK;
    lua_getglobal(L, runFn.c_str());
    // luaL_ref pops the function and keeps it in the registry, so each round fetches it by integer
    // instead of looking up a global name.
    const int runRef = luaL_ref(L, LUA_REGISTRYINDEX);
    {
        std::lock_guard lock(mutex_);
        ++ready_;
    }
    changed_.notify_all();
    if (!initialised) {
        throw std::runtime_error("a bare thread's init function failed");
    }
    auto& calls = counters_[static_cast<std::size_t>(index)].calls;
    lua_Integer argument = 0;
    while (waitUntilActive(index)) {
        // After activate(2), threads 0 and 1 keep looping while thread 2 leaves this loop and
        // waits again.
        while (index < active_.load(std::memory_order_relaxed)) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, runRef);
            lua_pushinteger(L, ++argument);
            if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
                throw std::runtime_error("a bare thread's run function failed");
            }
            lua_pop(L, 1);
            calls.fetch_add(1, std::memory_order_relaxed);
        }
    }
    luaL_unref(L, LUA_REGISTRYINDEX, runRef);
}

}  // namespace tavrin::qx::bench
