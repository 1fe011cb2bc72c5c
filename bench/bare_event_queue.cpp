/*
 * Events are appended under the mutex, and the consumer thread swaps the whole queue into a batch
 * of its own, so the Lua calls run without the lock held. Because a swapped batch has left queue_
 * but not yet run, drain() also needs delivering_ to tell that work is still going on.
 */
#include "bare_event_queue.h"

#include <utility>

#include <sol/sol.hpp>

#include "bench_support.h"
#include "qx/lua_convert.h"

namespace tavrin::qx::bench {

BareEventQueue::BareEventQueue(const std::string& script)
    : consumer_([this, script] { consume(script); }) {}

// No join is written: consumer_ is declared last, so it is destroyed and joined first, while the
// mutex and the conditions still exist.
BareEventQueue::~BareEventQueue() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    posted_.notify_one();
}

void BareEventQueue::post(pKValue value, Target target) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(value), target});
    }
    posted_.notify_one();
}

void BareEventQueue::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !delivering_; });
}

void BareEventQueue::consume(const std::string& script) {
    const auto engine = preparedEngine(script);
    const auto handle = engine->acquireState();
    lua_State* L = handle->lua_state();
    std::deque<Event> batch;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            delivering_ = false;
            idle_.notify_all();
            posted_.wait(lock, [this] { return ending_ || !queue_.empty(); });
            // Ending is tested before the queue, so events still queued at destruction are
            // dropped.
            if (ending_) {
                return;
            }
            batch.swap(queue_);
            delivering_ = true;
        }
        for (const auto& event : batch) {
            lua_getglobal(L, event.target.callbackFn->c_str());
            if (event.value) {
                api::lua::toSolObject(*event.value, L).push(L);
            } else {
                lua_pushnil(L);
            }
            lua_pushlstring(L, event.target.text->data(), event.target.text->size());
            if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
                // A failed call leaves its error value on the stack; popping it keeps the stack
                // level for the next event.
                lua_pop(L, 1);
            }
        }
        batch.clear();
    }
}

}  // namespace tavrin::qx::bench
