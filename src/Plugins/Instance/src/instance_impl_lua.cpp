#include "instance_impl_lua.h"

#include <plog/Log.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <sol/sol.hpp>
#include <tl/expected.hpp>

#include "instance_impl.h"
#include "lua_usertype_support.h"
#include "lua_workers_impl.h"
#include "qx/buffer.h"
#include "qx/buffer_lua.h"
#include "qx/events.h"
#include "qx/iface/lua_workers.h"
#include "qx/iface/module.h"
#include "qx/iface/solution.h"
#include "qx/kvdict.h"
#include "qx/lua_convert.h"
#include "solution_impl_lua.h"

namespace tavrin::qx {

namespace internal {
namespace {

// Registry key of the table that links `instance` values to their instance.
constexpr const char* kInstanceLinksKey = "tavrin.qx.instance_links";

void runLuaEventCallback(const sol::protected_function& function, const pKValue& value,
                         const std::string& text) {
    lua_State* L = function.lua_state();
    const bool hasValue = value && value->getType() != KValueType::Undefined;
    sol::object argument =
        hasValue ? api::lua::toSolObject(*value, L) : sol::make_object(L, sol::lua_nil);
    sol::protected_function_result result = function(argument, text);
    if (!result.valid()) {
        sol::error error = result;
        PLOG_ERROR << error.what();
    }
}

}  // namespace

sol::object makeInstanceValue(lua_State* L, iface::Instance* instance) {
    if (instance == nullptr) {
        return sol::make_object(L, sol::lua_nil);
    }
    return makeLinkedValue(L, instance, instance->weak_from_this(), kInstanceLinksKey);
}

sol::object makeInstanceValue(lua_State* L, const std::shared_ptr<iface::Instance>& instance) {
    return makeInstanceValue(L, instance.get());
}

LuaEventCallback::LuaEventCallback(lua_State* mainThread, const sol::function& function)
    : function_(mainThread, sol::protected_function(function)) {}

void LuaEventCallback::operator()(const pKValue& value, const std::string& text) const {
    const auto entry = function_.enter();
    if (!entry) {
        return;
    }
    runLuaEventCallback(entry.function(), value, text);
}

}  // namespace internal

namespace {

constexpr const char* kGoneInstance = "instance no longer exists";
constexpr const char* kNotAnInstance = "expected an instance value as the first argument";
constexpr const char* kGlobalConfigKey = "Global/config";
constexpr const char* kKeyNotText = "expected a text key";
constexpr const char* kKeyNamesRoot = "key names no node below the root of the tree";
constexpr int kCounterSamples = 200;
// Where the key of a value operation sits on the calling thread's stack, after self.
constexpr int kKeyIndex = 2;

// The instance an operation works on. Off the instance's own script threads it holds a strong
// reference for the length of the call; on them the object is alive by construction, and a
// script thread must never become the last owner of its own instance.
class CalledInstance {
public:
    CalledInstance(iface::Instance* instance, std::shared_ptr<iface::Instance> keepAlive)
        : instance_(instance), keepAlive_(std::move(keepAlive)) {}

    iface::Instance* operator->() const { return instance_; }
    iface::Instance& operator*() const { return *instance_; }

private:
    iface::Instance* instance_;
    std::shared_ptr<iface::Instance> keepAlive_;
};

// On the instance's own script threads the object is alive by construction; anywhere else the
// call holds it through the link, or finds it gone.
tl::expected<CalledInstance, const char*> callThrough(
    const internal::ValueLink<iface::Instance>& link) {
    if (LuaWorkersImpl::isScriptThreadOf(link.address)) {
        return CalledInstance(link.address, nullptr);
    }
    std::shared_ptr<iface::Instance> owner = link.object.lock();
    if (!owner) {
        return tl::unexpected(kGoneInstance);
    }
    iface::Instance* linked = owner.get();
    return CalledInstance(linked, std::move(owner));
}

// One look at the value at `index` of L's stack, not nil: each sol::object test or conversion
// would push it again and test its type again. A linked value is an instance value while its
// metatable is the one it was made with, so its link stands in for sol2's typed read, which
// looks metatables up by their names.
tl::expected<CalledInstance, const char*> resolveInstanceAt(lua_State* L, int index) {
    if (const auto* link = internal::linkAt<iface::Instance>(L, index, internal::kInstanceLinksKey,
                                                             internal::LinkCheck::Typed)) {
        return callThrough(*link);
    }
    // sol2 reads a pointer from any userdata unchecked, so the check comes first.
    auto* instance = sol::stack::check<iface::Instance*>(L, index)
                         ? sol::stack::get<iface::Instance*>(L, index)
                         : nullptr;
    if (instance == nullptr) {
        return tl::unexpected(kNotAnInstance);
    }
    const auto* link = internal::linkAt<iface::Instance>(L, index, internal::kInstanceLinksKey,
                                                         internal::LinkCheck::Any);
    return link != nullptr ? callThrough(*link) : CalledInstance(instance, nullptr);
}

tl::expected<CalledInstance, const char*> resolveInstance(const sol::object& self) {
    if (!self.valid()) {
        return tl::unexpected(kNotAnInstance);
    }
    lua_State* L = self.lua_state();
    self.push(L);
    auto resolved = resolveInstanceAt(L, lua_gettop(L));
    lua_pop(L, 1);
    return resolved;
}

// For plain operations: the binding turns the exception into a Lua error with exactly this
// text, without a position prefix.
CalledInstance orThrow(tl::expected<CalledInstance, const char*>&& resolved) {
    if (!resolved) {
        throw std::runtime_error(resolved.error());
    }
    return std::move(*resolved);
}

CalledInstance instanceOrThrow(const sol::object& self) {
    return orThrow(resolveInstance(self));
}

// For verified operations, which pass exceptions through untouched: raise the Lua error here.
CalledInstance instanceOrRaise(const sol::object& self, lua_State* L) {
    auto resolved = resolveInstance(self);
    if (!resolved) {
        luaL_error(L, "%s", resolved.error());
    }
    return std::move(*resolved);
}

sol::object nil(lua_State* L) {
    return sol::make_object(L, sol::lua_nil);
}

bool isNil(const sol::object& value) {
    return value == sol::lua_nil;
}

sol::object toLua(const KValue& value, lua_State* L) {
    return api::lua::toSolObject(value, L);
}

// A node counts as found only when the tree gives one and its pointer is set.
pKValue findNode(iface::KVDictRoot& root, const std::string& key) {
    auto found = root.find(key);
    return found ? std::move(*found) : nullptr;
}

// The number of segments of the key that a write or delete names. sol2 has already read the
// key as text (nil as ""), so its Lua type is looked up on the stack. A tree's root always stays
// a Map: a key that is not text, or that names no segment, is refused.
std::size_t nodeKeySegments(const std::string& key, lua_State* L) {
    if (lua_isstring(L, kKeyIndex) == 0) {
        throw std::runtime_error(kKeyNotText);
    }
    const std::size_t segments = treePathSegments(key);
    if (segments == 0) {
        throw std::runtime_error(kKeyNamesRoot);
    }
    return segments;
}

// As nodeKeySegments, for a write, whose node must lie within a tree's depth.
std::size_t writeKeySegments(const std::string& key, lua_State* L) {
    const std::size_t segments = nodeKeySegments(key, L);
    if (segments >= kMaxTreeDepth) {
        throw std::runtime_error("key is too deep: a tree has at most " +
                                 std::to_string(kMaxTreeDepth) + " levels");
    }
    return segments;
}

// A script value converted for the end of a key of `segments` segments, before any tree lock
// is taken; a value too large or too deep for a tree raises a Lua error and stores nothing.
KValue treeValue(const sol::object& value, std::size_t segments) {
    auto converted = api::lua::fromSolObjectForTree(value, segments);
    if (!converted) {
        throw std::runtime_error(converted.error());
    }
    return std::move(*converted);
}

// What a write stores: nothing for nil, which clears the node in place; else the conversion.
std::optional<KValue> storedValue(const sol::object& value, std::size_t segments) {
    if (isNil(value)) {
        return std::nullopt;
    }
    return treeValue(value, segments);
}

void storeValue(KValue& node, std::optional<KValue>&& value) {
    if (value) {
        node.setValue(std::move(*value));
    } else {
        node.clear();
    }
}

// Looks the key up under the read lock and, only when it is missing, makes it under the write
// lock. getOrCreate hands back a node that another thread made in between, so nothing written
// meanwhile is replaced.
sol::object readOrCreate(const std::unique_ptr<iface::KVDictRoot>& root, const std::string& key,
                         lua_State* L) {
    {
        const auto readLock = root->getReadLock();
        if (const pKValue node = findNode(*root, key)) {
            return toLua(*node, L);
        }
    }
    const auto writeLock = root->getWriteLock();
    const pKValue node = root->getOrCreate(key);
    return node ? toLua(*node, L) : nil(L);
}

sol::object readExisting(const std::unique_ptr<iface::KVDictRoot>& root, const std::string& key,
                         lua_State* L, const sol::object& fallback) {
    const auto readLock = root->getReadLock();
    const pKValue node = findNode(*root, key);
    return node ? toLua(*node, L) : fallback;
}

void writeStored(const std::unique_ptr<iface::KVDictRoot>& root, const std::string& key,
                 std::optional<KValue>&& stored) {
    const auto writeLock = root->getWriteLock();
    if (const pKValue node = root->getOrCreate(key)) {
        storeValue(*node, std::move(stored));
    }
}

bool writeValue(const std::unique_ptr<iface::KVDictRoot>& root, const std::string& key,
                const sol::object& value, lua_State* L) {
    writeStored(root, key, storedValue(value, writeKeySegments(key, L)));
    return true;
}

// The operations scripts call most often are plain Lua C functions reading their arguments from
// the stack, where a sol::object parameter or result would cost a registry reference each. Each
// reads, checks, locks and raises as its plain binding would.

constexpr int kSelfIndex = 1;
constexpr int kValueIndex = 3;

// Runs an operation as a plain binding runs its function: an exception becomes a Lua error
// whose value is exactly its text.
template <int (*Operation)(lua_State*)>
int plainOperation(lua_State* L) {
    std::string message;
    try {
        return Operation(L);
    } catch (const std::exception& failure) {
        message = failure.what();
    }
    lua_pushlstring(L, message.data(), message.size());
    return lua_error(L);
}

// A missing self reads as nil, as for a sol::object parameter.
CalledInstance selfOrThrow(lua_State* L) {
    if (lua_isnoneornil(L, kSelfIndex)) {
        throw std::runtime_error(kNotAnInstance);
    }
    return orThrow(resolveInstanceAt(L, kSelfIndex));
}

// Read as a std::string parameter reads it: a number as its text, anything else as "".
std::string keyArgument(lua_State* L) {
    return sol::stack::get<std::string>(L, kKeyIndex);
}

// As storedValue for the argument at `index`, read where it stands on the stack.
std::optional<KValue> storedArgument(lua_State* L, int index, std::size_t segments) {
    if (lua_isnoneornil(L, index)) {
        return std::nullopt;
    }
    auto converted = api::lua::readTreeValue(L, index, segments);
    if (!converted) {
        throw std::runtime_error(converted.error());
    }
    return std::move(*converted);
}

sol::object readSink(Sink* sink, lua_State* L) {
    const pKValue value = sink->read();
    return value ? toLua(*value, L) : nil(L);
}

[[noreturn]] void throwFunctionCallFailure(const std::error_code& error) {
    throw std::runtime_error("Function call returned: " + error.message());
}

iface::LuaWorkers& workersOrThrow(iface::Instance& instance) {
    iface::LuaWorkers* workers = instance.lua();
    if (workers == nullptr) {
        throwFunctionCallFailure(make_error_code(QXErrc::NotAvailable));
    }
    return *workers;
}

sol::table counterTable(iface::Instance& instance, lua_State* L) {
    sol::state_view lua(L);
    sol::table counters = lua.create_table();
    for (const auto& [name, samples] : instance.performance()->getPerformanceCounterStats({})) {
        counters[name] = api::lua::getSolTable(samples, L);
    }
    return counters;
}

// The operations, in registration order.

sol::object getInstanceOfModule(sol::object module, sol::this_state L) {
    if (isNil(module)) {
        return nil(L);
    }
    if (!module.is<iface::Module>()) {
        throw std::runtime_error("expected a module value or nil");
    }
    return internal::makeInstanceValue(L,
                                       dynamic_cast<iface::Instance*>(module.as<iface::Module*>()));
}

void clearLog(sol::object self) {
    instanceOrThrow(self)->clearLog();
}

int loadConfig(sol::object self, const std::string& path) {
    return instanceOrThrow(self)->loadConfig(path) ? 0 : -1;
}

std::string getName(sol::object self) {
    return instanceOrThrow(self)->getName();
}

std::string getId(sol::object self) {
    return instanceOrThrow(self)->getInstanceId().toString();
}

std::string getSolutionName(sol::object self) {
    const auto solution = instanceOrThrow(self)->getSolution();
    return solution ? solution->getName() : std::string();
}

sol::object getSolution(sol::object self, sol::this_state L) {
    return internal::makeSolutionValue(L, instanceOrThrow(self)->getSolution());
}

sol::object getGlobalConfig(sol::object self, sol::this_state L) {
    return readOrCreate(instanceOrThrow(self)->config(), kGlobalConfigKey, L);
}

std::string getSolutionPath(sol::object self) {
    return instanceOrThrow(self)->getSolutionPath();
}

sol::object getStateDict(sol::object self, const std::string& key, sol::this_state L) {
    return readOrCreate(instanceOrThrow(self)->state(), key, L);
}

// Writes the configuration tree, not the state tree that getStateDict reads; nil is converted
// like any other value instead of clearing the node.
bool setStateDict(sol::object self, const std::string& key, sol::object value, sol::this_state L) {
    const auto instance = instanceOrThrow(self);
    KValue converted = treeValue(value, writeKeySegments(key, L));
    const auto root = instance->config();
    const auto writeLock = root->getWriteLock();
    if (const pKValue node = root->getOrCreate(key)) {
        node->setValue(std::move(converted));
    }
    return true;
}

int getConfigValue(lua_State* L) {
    const std::string key = keyArgument(L);
    const auto instance = selfOrThrow(L);
    const auto root = instance->config();
    const auto readLock = root->getReadLock();
    if (const pKValue node = findNode(*root, key)) {
        api::lua::pushValue(L, *node);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

sol::object getConfigValueOr(sol::object self, const std::string& key, sol::object fallback,
                             sol::this_state L) {
    return readExisting(instanceOrThrow(self)->config(), key, L, fallback);
}

// Returns the default itself, not its stored conversion. A value that another thread stored
// between the two lock scopes is left alone and returned instead.
sol::object getConfigValueOrCreate(sol::object self, const std::string& key, sol::object fallback,
                                   sol::this_state L) {
    const auto root = instanceOrThrow(self)->config();
    {
        const auto readLock = root->getReadLock();
        if (const pKValue node = findNode(*root, key)) {
            return toLua(*node, L);
        }
    }
    auto stored = storedValue(fallback, writeKeySegments(key, L));
    const auto writeLock = root->getWriteLock();
    if (const pKValue node = findNode(*root, key)) {
        return toLua(*node, L);
    }
    if (const pKValue node = root->getOrCreate(key)) {
        storeValue(*node, std::move(stored));
    }
    return fallback;
}

int setConfigValue(lua_State* L) {
    const std::string key = keyArgument(L);
    const auto instance = selfOrThrow(L);
    const auto root = instance->config();
    writeStored(root, key, storedArgument(L, kValueIndex, writeKeySegments(key, L)));
    lua_pushboolean(L, 1);
    return 1;
}

bool setStateValue(sol::object self, const std::string& key, sol::object value, sol::this_state L) {
    return writeValue(instanceOrThrow(self)->state(), key, value, L);
}

// Clears rather than removes: the key stays in the tree with an empty node.
sol::object getStateValueAndDelete(sol::object self, const std::string& key, sol::this_state L) {
    const auto root = instanceOrThrow(self)->state();
    (void)nodeKeySegments(key, L);
    const auto writeLock = root->getWriteLock();
    const pKValue node = findNode(*root, key);
    if (!node) {
        return nil(L);
    }
    sol::object value = toLua(*node, L);
    node->clear();
    return value;
}

// Code running in the instance's main state holds it, and the instance's main script thread
// needs it to start or to end.
bool holdsMainState(iface::Instance& instance, lua_State* L) {
    const auto* impl = dynamic_cast<const InstanceImpl*>(&instance);
    return impl != nullptr && impl->scriptStates()->isMainState(L);
}

// On one of the instance's own script threads, or in its main state, a stop would wait for the
// calling code, so it is handed to a detached thread instead.
bool stop(sol::object self, sol::this_state L) {
    const auto instance = instanceOrThrow(self);
    const bool onScriptThread = LuaWorkersImpl::isScriptThreadOf(&*instance);
    if (!onScriptThread && !holdsMainState(*instance, L)) {
        return instance->stop();
    }
    if (instance->getState() == InstanceState::Stopped) {
        return false;
    }
    LuaWorkersImpl::stopInstanceAsync(instance->getInstanceId(), instance->weak_from_this());
    return true;
}

// On one of the instance's own script threads the instance is already starting or running,
// and the start would wait for the calling thread. In the main state it would wait for the
// calling code, so it is handed to a detached thread.
void start(sol::object self, sol::this_state L) {
    const auto instance = instanceOrThrow(self);
    if (LuaWorkersImpl::isScriptThreadOf(&*instance)) {
        PLOG_WARNING << "Ignoring start of instance " << instance->getName()
                     << " called from one of its own script threads";
        return;
    }
    if (holdsMainState(*instance, L)) {
        LuaWorkersImpl::startInstanceAsync(instance->weak_from_this());
        return;
    }
    (void)instance->start();
}

bool reset(sol::object self) {
    (void)instanceOrThrow(self)->reset();
    return true;
}

void runStep(sol::object self) {
    if (iface::LuaWorkers* workers = instanceOrThrow(self)->lua()) {
        workers->runStep();
    }
}

sol::object getInputShapes(sol::object self, const std::string& key, sol::this_state L) {
    return readOrCreate(instanceOrThrow(self)->config(), key, L);
}

sol::object readInputSink(sol::object self, sol::this_state L) {
    return readSink(instanceOrThrow(self)->inputSink(), L);
}

sol::object readOutputSink(sol::object self, sol::this_state L) {
    return readSink(instanceOrThrow(self)->outputSink(), L);
}

void flushOutputSink(sol::object self, sol::this_state L) {
    const auto instance = instanceOrRaise(self, L);
    instance->outputSink()->flush(&*instance, true);
}

void flushOutputSinkWith(sol::object self, bool discard, sol::this_state L) {
    const auto instance = instanceOrRaise(self, L);
    instance->outputSink()->flush(&*instance, discard);
}

// A value whose conversion has no type is dropped without a word.
void writeOutputSink(sol::object self, const std::string& first, const std::string& second,
                     sol::object value, const std::string& third) {
    const auto instance = instanceOrThrow(self);
    KValue converted = api::lua::fromSolObject(value);
    if (converted.getType() == KValueType::Undefined) {
        return;
    }
    instance->outputSink()->write(first, second, std::make_shared<KValue>(std::move(converted)),
                                  third);
}

void createWorker(sol::object self, const std::string& initFn, const std::string& runFn) {
    const auto instance = instanceOrThrow(self);
    const auto created = workersOrThrow(*instance).createWorker(initFn, runFn);
    if (!created) {
        throwFunctionCallFailure(created.error());
    }
}

void createEventWorker(sol::object self, const std::string& initFn, const std::string& callbackFn,
                       const std::string& topic) {
    const auto instance = instanceOrThrow(self);
    const auto created = workersOrThrow(*instance).createEventWorker(initFn, callbackFn, topic);
    if (!created) {
        throwFunctionCallFailure(created.error());
    }
}

bool setPause(sol::object self, bool paused) {
    return instanceOrThrow(self)->setPause(paused);
}

// The stop requests of `self` when it is an instance of ours that still lives.
std::shared_ptr<InstanceScriptStates> scriptStatesOf(const sol::object& self) {
    const auto instance = resolveInstance(self);
    if (!instance) {
        return nullptr;
    }
    const auto* impl = dynamic_cast<const InstanceImpl*>(&**instance);
    return impl != nullptr ? impl->scriptStates() : nullptr;
}

// An instance of ours ends the sleep once it is asked to stop; any other argument only sleeps.
// Both go on after a signal for the time left. No reference to the instance is held meanwhile.
void sleepFor(sol::object self, std::int64_t milliseconds) {
    if (milliseconds <= 0) {
        return;
    }
    const std::chrono::milliseconds duration(milliseconds);
    if (const auto states = scriptStatesOf(self)) {
        states->sleepFor(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

void setDeltaTime(sol::object self, double deltaTime) {
    instanceOrThrow(self)->setDeltaTime(deltaTime);
}

void setTimestamp(sol::object self, double timestamp) {
    instanceOrThrow(self)->setTimestamp(timestamp);
}

double getDeltaTime(sol::object self) {
    return instanceOrThrow(self)->getDeltaTime();
}

float getFPS(sol::object self) {
    return instanceOrThrow(self)->getFPS();
}

int isRunning(lua_State* L) {
    lua_pushboolean(L, selfOrThrow(L)->isRunning() ? 1 : 0);
    return 1;
}

bool isPaused(sol::object self) {
    return instanceOrThrow(self)->isPaused();
}

int getThreadId(sol::object self) {
    (void)instanceOrThrow(self);
    return 0;
}

void setPerformanceCounterState(sol::object self, bool enabled, sol::this_state L) {
    instanceOrRaise(self, L)->setPerformanceCounterState(enabled);
}

void writePerformanceCounter(sol::object self, const std::string& name, float value,
                             sol::this_state L) {
    instanceOrRaise(self, L)->performance()->writePerformanceCounter(name, value, kCounterSamples);
}

sol::table getAllPerformanceCounters(sol::object self, sol::this_state L) {
    const auto instance = instanceOrRaise(self, L);
    sol::state_view lua(L);
    sol::table all = lua.create_table();
    all["qx"] = counterTable(*instance, L);
    return all;
}

sol::table getInstancePerformanceCounters(sol::object self, sol::this_state L) {
    return counterTable(*instanceOrRaise(self, L), L);
}

void loadProfilerPreset(sol::object self, const std::string& name, sol::this_state L) {
    (void)instanceOrRaise(self, L)->performance()->loadProfilerPreset(name);
}

void saveProfilerPreset(sol::object self, const std::string& name, sol::this_state L) {
    (void)instanceOrRaise(self, L)->performance()->saveProfilerPreset(name);
}

void setProfilerSimulationEnabled(sol::object self, bool enabled, sol::this_state L) {
    instanceOrRaise(self, L)->performance()->profilerSimulationEnabled = enabled;
}

void postEvent(sol::object self, const std::string& topic, const std::string& channel,
               sol::table value, sol::this_state L) {
    const auto instance = instanceOrRaise(self, L);
    auto event = std::make_shared<KValue>(api::lua::fromSolObject(value));
    (void)api::events::postEvent(std::move(event), channel, instance->getInstanceId(), topic);
}

void bindEvent(sol::object self, const std::string& topic, const std::string& channel,
               sol::function callback, sol::this_state L, sol::this_main_state mainThread) {
    const auto instance = instanceOrRaise(self, L);
    (void)api::events::bindEvent(internal::LuaEventCallback(mainThread, callback), channel,
                                 instance->getInstanceId(), topic);
}

BufferLua createBuffer(sol::object self, int first, int second, int dataType,
                       const std::string& name, sol::this_state L) {
    (void)instanceOrRaise(self, L);
    return BufferLua(
        api::buffer::createBuffer(first, second, static_cast<BufferDataType>(dataType), name), L);
}

void registerOperations(sol::table& type) {
    type["get"] = &getInstanceOfModule;
    type["clearLog"] = &clearLog;
    type["loadConfig"] = &loadConfig;
    type["getName"] = &getName;
    type["getId"] = &getId;
    type["getSolutionName"] = &getSolutionName;
    type["getSolution"] = &getSolution;
    type["getGlobalConfig"] = &getGlobalConfig;
    type["getSolutionPath"] = &getSolutionPath;
    type["getStateDict"] = &getStateDict;
    type["setStateDict"] = &setStateDict;
    type["getConfigValue"] = &plainOperation<&getConfigValue>;
    type["getConfigValueOr"] = &getConfigValueOr;
    type["getConfigValueOrCreate"] = &getConfigValueOrCreate;
    type["setConfigValue"] = &plainOperation<&setConfigValue>;
    type["setStateValue"] = &setStateValue;
    type["getStateValueAndDelete"] = &getStateValueAndDelete;
    type["stop"] = &stop;
    type["start"] = &start;
    type["reset"] = &reset;
    type["runStep"] = &runStep;
    type["getInputShapes"] = &getInputShapes;
    type["readInputSink"] = &readInputSink;
    type["readOutputSink"] = &readOutputSink;
    type["flushOutputSink"] = sol::protect(sol::overload(&flushOutputSink, &flushOutputSinkWith));
    type["writeOutputSink"] = &writeOutputSink;
    type["createWorker"] = &createWorker;
    type["createEventWorker"] = &createEventWorker;
    type["setPause"] = &setPause;
    type["sleep"] = &sleepFor;
    type["setDeltaTime"] = &setDeltaTime;
    type["setTimestamp"] = &setTimestamp;
    type["getDeltaTime"] = &getDeltaTime;
    type["getFPS"] = &getFPS;
    type["isRunning"] = &plainOperation<&isRunning>;
    type["isPaused"] = &isPaused;
    type["getThreadId"] = &getThreadId;
    type["setPerformanceCounterState"] = sol::protect(&setPerformanceCounterState);
    type["writePerformanceCounter"] = sol::protect(&writePerformanceCounter);
    type["getAllPerformanceCounters"] = sol::protect(&getAllPerformanceCounters);
    type["getInstancePerformanceCounters"] = sol::protect(&getInstancePerformanceCounters);
    type["loadProfilerPreset"] = sol::protect(&loadProfilerPreset);
    type["saveProfilerPreset"] = sol::protect(&saveProfilerPreset);
    type["setProfilerSimulationEnabled"] = sol::protect(&setProfilerSimulationEnabled);
    type["postEvent"] = sol::protect(&postEvent);
    type["bindEvent"] = sol::protect(&bindEvent);
    type["createBuffer"] = sol::protect(&createBuffer);
}

}  // namespace

bool InstanceImpl::luaInit(sol::state_view& lua) {
    return internal::registerUsertype<iface::Instance>(lua, "instance", &registerOperations);
}

}  // namespace tavrin::qx
