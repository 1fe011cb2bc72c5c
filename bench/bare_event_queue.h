#pragma once

// The anchor of event delivery: a queue under one mutex with a condition variable, and one
// consumer thread that makes the same Lua call as an event worker's delivery (the callback
// looked up by name, the value converted, a protected call with the value and the text) in a
// state of its own, with the Lua C API and nothing else around it.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "qx/kvalue.h"

namespace tavrin::qx::bench {

class BareEventQueue {
public:
    // Where an event goes: the callback's global name and the text it gets. Both must outlive
    // the queue.
    struct Target {
        const std::string* callbackFn;
        const std::string* text;
    };

    explicit BareEventQueue(const std::string& script);
    ~BareEventQueue();
    BareEventQueue(const BareEventQueue&) = delete;
    BareEventQueue& operator=(const BareEventQueue&) = delete;

    void post(pKValue value, Target target);
    // Returns once the queue is empty and no delivery runs.
    void drain();

private:
    struct Event {
        pKValue value;
        Target target;
    };

    void consume(const std::string& script);

    std::mutex mutex_;
    std::condition_variable posted_;
    std::condition_variable idle_;
    std::deque<Event> queue_;
    bool delivering_ = false;
    bool ending_ = false;
    std::jthread consumer_;
};

}  // namespace tavrin::qx::bench
