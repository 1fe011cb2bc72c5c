/*
 * Shared ground for the benchmarks: it picks and pins a processor, orders the slices, reduces
 * repeated figures to a median with extremes, judges them against targets and prepares Lua
 * engines. The run shape and the measuring processor are each settled on first use and then fixed,
 * so every benchmark in the process works under the same conditions. Samples flow from
 * interleave() through perRepetition() and spreadOf() to the reported counters and the label.
 */
#include "bench_support.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sol/sol.hpp>

#include "bench_lua_module.h"
#include "instance_impl.h"
#include "qx/factory.h"
#include "qx/iface/lua_manager.h"
#include "qx/thread.h"

namespace tavrin::qx::bench {
namespace {

using namespace std::chrono_literals;

// At the usual 100 ticks a second, a wholly idle processor gains about 30 ticks over this look,
// enough to tell it from a busy one.
constexpr auto kIdleLook = 300ms;

bool envFlag(const char* name) {
    const char* value = std::getenv(name);
    // Unset, empty and "0" count as off; any other text, even "false", counts as on.
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// Taken during static initialisation, before any thread of this process has been pinned.
cpu_set_t processCpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) {
        throw std::runtime_error("cannot read the processors of this process");
    }
    return cpus;
}
// Must stay above kContextAdded: constants of one source file are initialised in order of
// definition, and choosing the processor there reads this mask.
const cpu_set_t kProcessCpus = processCpus();

// Reports failure by its result instead of throwing, so that the destructor of PinnedScope can use
// it too.
bool setAffinity(std::optional<int> cpu) noexcept {
    cpu_set_t cpus = kProcessCpus;
    if (cpu) {
        CPU_ZERO(&cpus);
        CPU_SET(*cpu, &cpus);
    }
    return pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus) == 0;
}

// Idle time of every processor so far, in the kernel's ticks, by processor number.
std::map<int, long long> idleTicks() {
    std::map<int, long long> idle;
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        // Skips the summary line, which has a space after "cpu", and every line about something
        // else. "cpu3 10 0 5 900" passes and gives 900 for processor 3.
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') {
            continue;
        }
        std::istringstream fields(line.substr(3));
        int cpu = 0;
        long long user = 0;
        long long nice = 0;
        long long system = 0;
        long long idleTime = 0;
        fields >> cpu >> user >> nice >> system >> idleTime;
        idle[cpu] = idleTime;
    }
    return idle;
}

// The processor this process may use that was idle the longest over a short look: the machine
// is shared, and a processor busy with another program would halve what is measured on it.
int idlestCpu() {
    const auto before = idleTicks();
    std::this_thread::sleep_for(kIdleLook);
    const auto after = idleTicks();
    int best = -1;
    long long bestIdle = -1;
    for (const auto& [cpu, ticks] : after) {
        const auto earlier = before.find(cpu);
        // A processor missing from the first look has no starting value to subtract, so it cannot
        // be judged.
        if (!CPU_ISSET(cpu, &kProcessCpus) || earlier == before.end()) {
            continue;
        }
        // The map runs in ascending order and a tie replaces the earlier choice: gains of 28, 30
        // and 30 on processors 0, 1 and 2 choose processor 2.
        if (ticks - earlier->second >= bestIdle) {
            bestIdle = ticks - earlier->second;
            best = cpu;
        }
    }
    if (best < 0) {
        throw std::runtime_error("cannot choose a processor to measure on");
    }
    return best;
}

std::string threeDigits(double value) {
    std::ostringstream text;
    // The precision counts significant digits, not decimals: 1.2345 becomes 1.23, and 1234.5
    // becomes 1.23e+03.
    text << std::setprecision(3) << value;
    return text.str();
}

// Printed above the figures, beside the machine's load average: how the run is shaped.
const bool kContextAdded = [] {
    // Asking for the processor here also settles the choice during static initialisation, before a
    // benchmark adds load of its own to the idle figures.
    const RunShape& shape = runShape();
    benchmark::AddCustomContext("qx_slices", std::to_string(shape.slice.count()) + " ms x " +
                                                 std::to_string(shape.repetitions) +
                                                 " repetitions, interleaved");
    benchmark::AddCustomContext("qx_pinned_cpu", std::to_string(benchCpu()));
    return true;
}();

}  // namespace

const RunShape& runShape() {
    // The full shape gives each variant five slices of 200 ms, one second of measuring in all; the
    // quick one gives it a single slice of 5 ms.
    static const RunShape shape =
        envFlag("QX_BENCH_QUICK") ? RunShape{5ms, 1, 12ms, true} : RunShape{200ms, 5, 20ms, false};
    return shape;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double nanosecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::nano>(to - from).count();
}

// Takes a copy because sorting would destroy the repetition order that the caller's samples rely
// on.
Spread spreadOf(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    // Five values give the one at index 2. For an even count the two middle ones are averaged: 1,
    // 2, 4, 9 gives (2 + 4) / 2 = 3.
    const std::size_t middle = values.size() / 2;
    const double median =
        values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
    return {median, values.front(), values.back()};
}

Samples interleave(int variants, const std::function<double(int variant)>& measure) {
    Samples samples(static_cast<std::size_t>(variants));
    for (int repetition = 0; repetition < runShape().repetitions; ++repetition) {
        // Every other repetition goes backwards, so that a drift in the machine's load does not
        // always fall on the same variant.
        const bool backwards = repetition % 2 == 1;
        for (int step = 0; step < variants; ++step) {
            // Three variants run as 0, 1, 2 and then as 2, 1, 0. Each still gets exactly one
            // sample per repetition, so equal indices in two variants belong to the same
            // repetition.
            const int variant = backwards ? variants - 1 - step : step;
            samples[static_cast<std::size_t>(variant)].push_back(measure(variant));
        }
    }
    return samples;
}

std::vector<double> perRepetition(const Samples& samples,
                                  const std::function<double(const std::vector<double>&)>& figure) {
    std::vector<double> figures;
    // The first variant sets the count, so every other one must hold at least as many samples, as
    // the result of interleave() does.
    const std::size_t repetitions = samples.empty() ? 0 : samples.front().size();
    for (std::size_t repetition = 0; repetition < repetitions; ++repetition) {
        std::vector<double> ofRepetition;
        for (const auto& variant : samples) {
            ofRepetition.push_back(variant[repetition]);
        }
        // Computing a ratio inside one repetition cancels a slowdown that hits both sides: 10 over
        // 5 and then 20 over 10 both give 2.
        figures.push_back(figure(ofRepetition));
    }
    return figures;
}

void reportFigure(benchmark::State& state, const std::string& name, const Spread& spread,
                  bool withExtremes) {
    state.counters[name] = spread.median;
    if (withExtremes) {
        state.counters[name + "_min"] = spread.min;
        state.counters[name + "_max"] = spread.max;
    }
}

std::string verdict(const std::string& name, const Spread& spread, Target target) {
    const bool atMost = target.bound == Bound::AtMost;
    // A median equal to the limit meets it. The comparison uses the unrounded value, so 1.304
    // against at most 1.3 is printed as 1.3 and still reads NOT met.
    const bool met = atMost ? spread.median <= target.limit : spread.median >= target.limit;
    return name + " " + threeDigits(spread.median) + " [" + threeDigits(spread.min) + ".." +
           threeDigits(spread.max) + "] " + (atMost ? "<=" : ">=") + " " +
           threeDigits(target.limit) + (met ? " met" : " NOT met");
}

void labelVerdicts(benchmark::State& state, const std::vector<std::string>& verdicts) {
    std::string label;
    for (const auto& text : verdicts) {
        label += (label.empty() ? "" : "; ") + text;
    }
    if (runShape().quick) {
        label += " (quick run: figures mean nothing)";
    }
    state.SetLabel(label);
}

int benchCpu() {
    // Evaluated once, so all callers get the same processor. Without QX_BENCH_CPU the first call
    // sleeps for the idle look.
    static const int cpu = [] {
        if (const char* chosen = std::getenv("QX_BENCH_CPU"); chosen != nullptr && *chosen) {
            return std::atoi(chosen);
        }
        return idlestCpu();
    }();
    return cpu;
}

void pinCallingThread(std::optional<int> cpu) {
    if (!setAffinity(cpu)) {
        throw std::runtime_error("cannot pin a benchmark thread");
    }
}

PinnedScope::PinnedScope() {
    pinCallingThread(benchCpu());
}

// Goes back to the processors the process started with, not to the mask the thread had on entry,
// so an inner scope's end also unpins the outer one. The result is dropped because a destructor
// must not throw.
PinnedScope::~PinnedScope() {
    (void)setAffinity(std::nullopt);
}

std::string scriptPath(const std::string& name) {
    return std::string(QX_BENCH_SCRIPT_DIR) + "/" + name;
}

std::shared_ptr<iface::ScriptEngine> preparedEngine(const std::string& script) {
    // Has to precede the init handlers run below, or this engine's state would lack the `bench`
    // table.
    installLuaModule();
    using EngineFactory = api::factory::Factory<iface::ScriptEngine, const std::string&, bool>;
    auto engine = EngineFactory::create("DEFAULT", script, false);
    if (!engine || !(*engine)->validate()) {
        throw std::runtime_error("cannot load " + script);
    }
    const auto handle = (*engine)->acquireState();
    (void)iface::LuaManager::initHandlers(handle.state());
    return std::move(*engine);
}

void registerPluginOnce() {
    static const bool registered = [] {
        registerHandler();
        return true;
    }();
    (void)registered;
}

void waitForDetachedThreads() {
    // Polls without a time limit, so it returns only when the count has reached zero.
    while (api::thread::detachedThreadCount != 0) {
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace tavrin::qx::bench
