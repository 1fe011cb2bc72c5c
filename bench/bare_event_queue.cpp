#include "bare_event_queue.h"

#include <utility>

#include <sol/sol.hpp>

#include "bench_support.h"
#include "qx/lua_convert.h"

namespace tavrin::qx::bench {

BareEventQueue::BareEventQueue(const std::string& script, std::string callbackFn, std::string text)
    : callbackFn_(std::move(callbackFn)),
      text_(std::move(text)),
      consumer_([this, script] { consume(script); }) {}

BareEventQueue::~BareEventQueue() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    posted_.notify_one();
}

void BareEventQueue::post(pKValue value) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(value));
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
    sol::state_view& lua = handle.state();
    std::deque<pKValue> batch;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            delivering_ = false;
            idle_.notify_all();
            posted_.wait(lock, [this] { return ending_ || !queue_.empty(); });
            if (ending_) {
                return;
            }
            batch.swap(queue_);
            delivering_ = true;
        }
        for (const auto& value : batch) {
            sol::protected_function callback = lua[callbackFn_];
            const sol::object argument =
                value ? api::lua::toSolObject(*value, lua.lua_state()) : sol::object(sol::lua_nil);
            (void)callback(argument, text_);
        }
        batch.clear();
    }
}

}  // namespace tavrin::qx::bench
