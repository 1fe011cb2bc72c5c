/*
 * Instances are built, loaded and started here, and the engine behind a worker is caught on the
 * way. EngineRecorder puts a forwarding creator in the factory's "DEFAULT" place for as long as it
 * lives, and SteppingInstance keeps the engine it saw last in order to read step counts.
 */
#include "bench_instances.h"

#include <stdexcept>

#include "bench_lua_module.h"
#include "bench_support.h"
#include "qx/uuid.h"
#include "solution_impl.h"

namespace tavrin::qx::bench {

// The previous creator is saved before the forwarding one takes its place. That one captures
// `this`, so the destructor must put the saved one back.
EngineRecorder::EngineRecorder() : saved_(*EngineFactory::getImplementation("DEFAULT")) {
    (void)EngineFactory::registerImplementation(
        "DEFAULT", [this](const std::string& path, bool failOnLoadError) {
            auto engine = saved_(path, failOnLoadError);
            std::lock_guard lock(mutex_);
            // Only the raw pointer is kept; ownership goes to the caller with the returned engine.
            last_ = engine.get();
            return engine;
        });
}

EngineRecorder::~EngineRecorder() {
    (void)EngineFactory::registerImplementation("DEFAULT", saved_);
}

iface::ScriptEngine* EngineRecorder::last() {
    std::lock_guard lock(mutex_);
    return last_;
}

std::shared_ptr<InstanceImpl> loadedInstance(const std::string& name, const std::string& script) {
    registerPluginOnce();
    installLuaModule();
    auto instance = std::make_shared<InstanceImpl>(Uuid::randomUuid(), name, nullptr);
    if (!instance->initialize() || !instance->loadLuaScript(script)) {
        throw std::runtime_error("cannot load " + script + " into a benchmark instance");
    }
    return instance;
}

std::shared_ptr<iface::Solution> benchSolution() {
    auto solution = std::make_shared<SolutionImpl>(scriptPath("bench-solution"));
    if (!solution->initialize()) {
        throw std::runtime_error("cannot initialise the benchmark solution");
    }
    return solution;
}

SteppingInstance::SteppingInstance(const std::string& name, const std::string& script,
                                   const std::string& initFn, const std::string& runFn,
                                   const std::shared_ptr<iface::Solution>& solution)
    : instance_(loadedInstance(name, script)) {
    (void)instance_->setSolution(solution);
    // Created after the script is loaded, so engines made during loading are not recorded and the
    // last one seen comes from starting the instance or creating its worker.
    EngineRecorder recorder;
    if (!instance_->start() || !instance_->lua()->createWorker(initFn, runFn)) {
        throw std::runtime_error("cannot start a benchmark worker");
    }
    engine_ = recorder.last();
    pause();
}

SteppingInstance::~SteppingInstance() {
    instance_->stop();
}

}  // namespace tavrin::qx::bench
