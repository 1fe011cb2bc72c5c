// Cost of a worker step and how stepping scales over instances.
//
// - WorkerStepOverhead: one worker whose run function returns true at once, in ns per step,
//   beside a bare loop that calls the same Lua function with lua_pcall, and their ratio.
// - WorkerScaling/N: N instances with one worker each whose run function does about 2 us of
//   Lua work: the steps per second of all of them together, and that figure against one.
//
// Steps are read from the workers' own script engines (their afterStep count), so nothing is
// added to the step being measured. The project sets no speed targets: the figures are
// information, and the labels only restate them in words.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sol/sol.hpp>

#include "instance_impl.h"
#include "qx/factory.h"
#include "qx/iface/lua_workers.h"
#include "qx/iface/script_engine.h"
#include "qx/thread.h"
#include "qx/uuid.h"

namespace tavrin::qx {
namespace {

using EngineFactory = api::factory::Factory<iface::ScriptEngine, const std::string&, bool>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWarmUp = 200ms;
constexpr auto kMeasure = 1s;
constexpr int kBareCalls = 2'000'000;
constexpr double kWorkNs = 2000.0;
constexpr int kCalibrationIterations = 2000;

// The instance script, written to a file of its own; `work` loops `iterations` times.
class BenchScript {
public:
    explicit BenchScript(int iterations)
        : path_(std::filesystem::temp_directory_path() /
                ("qx-worker-step-bench-" + std::to_string(getpid()) + "-" +
                 std::to_string(iterations) + ".lua")) {
        std::ofstream(path_) << "function onStartInstance() end\n"
                                "function init() return true end\n"
                                "function run() return true end\n"
                                "function work()\n"
                                "    local sum = 0\n"
                                "    for i = 1, "
                             << iterations
                             << " do sum = sum + i end\n"
                                "    return true\n"
                                "end\n";
    }
    ~BenchScript() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    BenchScript(const BenchScript&) = delete;
    BenchScript& operator=(const BenchScript&) = delete;

    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Remembers the engines made while it lives, so their step counts can be read.
class EngineRecorder {
public:
    EngineRecorder() : saved_(*EngineFactory::getImplementation("DEFAULT")) {
        (void)EngineFactory::registerImplementation(
            "DEFAULT", [this](const std::string& path, bool failOnLoadError) {
                auto engine = saved_(path, failOnLoadError);
                std::lock_guard lock(mutex_);
                last_ = engine.get();
                return engine;
            });
    }
    ~EngineRecorder() { (void)EngineFactory::registerImplementation("DEFAULT", saved_); }
    EngineRecorder(const EngineRecorder&) = delete;
    EngineRecorder& operator=(const EngineRecorder&) = delete;

    iface::ScriptEngine* last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    EngineFactory::Creator saved_;
    std::mutex mutex_;
    iface::ScriptEngine* last_ = nullptr;
};

double nanosecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// ns per call of `function` made straight with lua_pcall on a state of its own.
double bareCallNs(const std::string& script, const char* function, int calls) {
    const auto engine = EngineFactory::create("DEFAULT", script, false).value();
    const auto handle = engine->acquireState();
    lua_State* L = handle->lua_state();
    const auto start = Clock::now();
    for (int call = 0; call < calls; ++call) {
        lua_getglobal(L, function);
        lua_pushinteger(L, call);
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
            throw std::runtime_error(lua_tostring(L, -1));
        }
        lua_pop(L, 1);
    }
    return nanosecondsSince(start) / calls;
}

// The loop count that makes one call of `work` take about kWorkNs.
int calibratedWorkIterations() {
    static const int iterations = [] {
        const BenchScript probe(kCalibrationIterations);
        const double ns = bareCallNs(probe.path(), "work", 20'000);
        return std::max(1, static_cast<int>(kCalibrationIterations * kWorkNs / ns));
    }();
    return iterations;
}

// Steps per second of `count` running instances with one worker each running `runFn`.
double workerStepsPerSecond(const std::string& script, const std::string& runFn, int count) {
    EngineRecorder recorder;
    std::vector<std::shared_ptr<InstanceImpl>> instances;
    std::vector<iface::ScriptEngine*> engines;
    for (int made = 0; made < count; ++made) {
        auto instance = std::make_shared<InstanceImpl>(Uuid::randomUuid(),
                                                       "bench-" + std::to_string(made), nullptr);
        if (!instance->initialize() || !instance->lua()->loadLuaScript(script) ||
            !instance->start() || !instance->lua()->createWorker("init", runFn)) {
            throw std::runtime_error("cannot start a benchmark worker");
        }
        engines.push_back(recorder.last());
        instances.push_back(std::move(instance));
    }
    const auto totalSteps = [&engines] {
        std::uint64_t steps = 0;
        for (const auto* engine : engines) {
            steps += engine->stepCount();
        }
        return steps;
    };
    std::this_thread::sleep_for(kWarmUp);
    const std::uint64_t before = totalSteps();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    const std::uint64_t after = totalSteps();
    const double seconds = nanosecondsSince(start) / 1e9;
    for (const auto& instance : instances) {
        instance->stop();
    }
    return static_cast<double>(after - before) / seconds;
}

std::string oneDecimal(double value) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << value;
    return text.str();
}

void waitForDetachedThreads() {
    while (api::thread::detachedThreadCount != 0) {
        std::this_thread::sleep_for(1ms);
    }
}

void WorkerStepOverhead(benchmark::State& state) {
    const BenchScript script(1);
    double bareNs = 0.0;
    double stepNs = 0.0;
    for (auto _ : state) {
        bareNs = bareCallNs(script.path(), "run", kBareCalls);
        stepNs = 1e9 / workerStepsPerSecond(script.path(), "run", 1);
    }
    waitForDetachedThreads();
    const double ratio = stepNs / bareNs;
    state.counters["worker_ns_per_step"] = stepNs;
    state.counters["bare_pcall_ns"] = bareNs;
    state.counters["ratio"] = ratio;
    state.SetLabel("a worker step costs " + oneDecimal(ratio) + " bare protected calls");
}
BENCHMARK(WorkerStepOverhead)->Iterations(1)->Unit(benchmark::kMillisecond);

void WorkerScaling(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const BenchScript script(calibratedWorkIterations());
    static double singleStepsPerSecond = 0.0;
    double stepsPerSecond = 0.0;
    for (auto _ : state) {
        if (singleStepsPerSecond == 0.0 || count == 1) {
            singleStepsPerSecond = workerStepsPerSecond(script.path(), "work", 1);
        }
        stepsPerSecond =
            count == 1 ? singleStepsPerSecond : workerStepsPerSecond(script.path(), "work", count);
    }
    waitForDetachedThreads();
    const double scaling = stepsPerSecond / singleStepsPerSecond;
    state.counters["steps_per_s"] = stepsPerSecond;
    state.counters["scaling"] = scaling;
    state.counters["work_ns"] = bareCallNs(script.path(), "work", 20'000);
    const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
    state.SetLabel(oneDecimal(scaling) + "x one worker, on " + std::to_string(processors) +
                   " processors");
}
BENCHMARK(WorkerScaling)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin::qx
