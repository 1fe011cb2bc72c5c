#pragma once

// Threads that each call one Lua function of a state of their own, back to back, as a worker
// would without any of its bookkeeping: the anchor of how stepping scales with threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::qx::bench {

class BareLuaThreads {
public:
    // Each thread loads `script`, calls `initFn` once and then `runFn` while it is active.
    BareLuaThreads(int count, const std::string& script, const std::string& initFn,
                   const std::string& runFn);
    ~BareLuaThreads();
    BareLuaThreads(const BareLuaThreads&) = delete;
    BareLuaThreads& operator=(const BareLuaThreads&) = delete;

    // The first `count` threads call the function; the others wait.
    void activate(int count);
    // Calls made by all threads so far.
    std::uint64_t calls() const;

private:
    struct alignas(64) Counter {
        std::atomic<std::uint64_t> calls{0};
    };

    void run(int index, const std::string& script, const std::string& initFn,
             const std::string& runFn);
    bool waitUntilActive(int index);

    std::vector<Counter> counters_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int> active_{0};
    bool ending_ = false;
    int ready_ = 0;
    std::vector<std::jthread> threads_;
};

}  // namespace tavrin::qx::bench
