#pragma once

// Instances driven the way the host drives them, through the plug-in's public operations, with
// their workers' step counts read from the workers' own script engines: nothing is added to the
// step being measured.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "instance_impl.h"
#include "qx/factory.h"
#include "qx/iface/script_engine.h"

namespace tavrin::qx::bench {

// Remembers the last engine made while it lives.
class EngineRecorder {
public:
    EngineRecorder();
    ~EngineRecorder();
    EngineRecorder(const EngineRecorder&) = delete;
    EngineRecorder& operator=(const EngineRecorder&) = delete;

    iface::ScriptEngine* last();

private:
    using EngineFactory = api::factory::Factory<iface::ScriptEngine, const std::string&, bool>;
    EngineFactory::Creator saved_;
    std::mutex mutex_;
    iface::ScriptEngine* last_ = nullptr;
};

// A started instance with one worker, made paused; stopped when it goes. A solution given must
// outlive it.
class SteppingInstance {
public:
    SteppingInstance(const std::string& name, const std::string& script, const std::string& initFn,
                     const std::string& runFn,
                     const std::shared_ptr<iface::Solution>& solution = nullptr);
    ~SteppingInstance();
    SteppingInstance(const SteppingInstance&) = delete;
    SteppingInstance& operator=(const SteppingInstance&) = delete;

    void resume() { instance_->setPause(false); }
    void pause() { instance_->setPause(true); }
    std::uint64_t steps() const { return engine_->stepCount(); }
    InstanceImpl& instance() { return *instance_; }
    const std::shared_ptr<InstanceImpl>& shared() const { return instance_; }

private:
    std::shared_ptr<InstanceImpl> instance_;
    iface::ScriptEngine* engine_ = nullptr;
};

// The initialised solution of bench/scripts/bench-solution, named "bench".
std::shared_ptr<iface::Solution> benchSolution();

// A new instance with `script` loaded, not started.
std::shared_ptr<InstanceImpl> loadedInstance(const std::string& name, const std::string& script);

}  // namespace tavrin::qx::bench
