#include "qx/iface/script_engine.h"

#include <lua.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <utility>

#include "immortal.h"

namespace tavrin::qx::iface {
namespace {

static_assert(LUA_EXTRASPACE >= sizeof(void*), "the guard's address is kept in the extra space");

// Every published guard, by address. A state's extra space holds its guard's address; it is
// trusted only when it names a guard published here, so a state that no engine made (whose
// extra space holds whatever was there) finds nothing.
class PublishedGuards {
public:
    void add(const std::shared_ptr<ScriptEngine::StateGuard>& guard) {
        std::lock_guard lock(mutex_);
        guards_[guard.get()] = guard;
    }

    void remove(const ScriptEngine::StateGuard* guard) {
        std::lock_guard lock(mutex_);
        guards_.erase(guard);
    }

    std::shared_ptr<ScriptEngine::StateGuard> find(const void* address) {
        std::lock_guard lock(mutex_);
        const auto found = guards_.find(address);
        return found == guards_.end() ? nullptr : found->second.lock();
    }

private:
    std::mutex mutex_;
    std::unordered_map<const void*, std::weak_ptr<ScriptEngine::StateGuard>> guards_;
};

PublishedGuards& publishedGuards() {
    static internal::Immortal<PublishedGuards> guards;
    return guards.get();
}

}  // namespace

ScriptEngine::StateGuard::~StateGuard() = default;

void ScriptEngine::StateGuard::markClosed(std::shared_ptr<void> orphanedState) noexcept {
    orphanedState_ = std::move(orphanedState);
    open_.store(false);
}

void ScriptEngine::StateGuard::interruptFrom(std::chrono::steady_clock::time_point due) noexcept {
    interruptDue_.store(due.time_since_epoch().count(), std::memory_order_relaxed);
}

void ScriptEngine::StateGuard::cancelInterrupt() noexcept {
    interruptDue_.store(kNoInterrupt.count(), std::memory_order_relaxed);
}

bool ScriptEngine::StateGuard::interruptDue() const noexcept {
    const auto due = interruptDue_.load(std::memory_order_relaxed);
    return due != kNoInterrupt.count() &&
           std::chrono::steady_clock::now().time_since_epoch().count() >= due;
}

std::unique_lock<ScriptEngine::Mutex> ScriptEngine::StateGuard::enter() {
    std::unique_lock lock(mutex_);
    if (!isOpen()) {
        lock.unlock();
    }
    return lock;
}

std::unique_lock<ScriptEngine::Mutex> ScriptEngine::StateGuard::tryEnter(
    std::chrono::milliseconds timeout) {
    constexpr auto kPollPeriod = std::chrono::microseconds(500);
    std::unique_lock lock(mutex_, std::try_to_lock);
    // The clock is read only once the state turns out busy: workers enter their free state on
    // every step, and a clock read costs as much as the entry itself.
    if (!lock.owns_lock()) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!lock.owns_lock()) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) {
                return lock;
            }
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(left, kPollPeriod));
            lock.try_lock();
        }
    }
    if (!isOpen()) {
        lock.unlock();
    }
    return lock;
}

ScriptEngine::StateHandle::StateHandle(std::shared_ptr<StateGuard> guard,
                                       std::unique_lock<Mutex> lock,
                                       sol::state_view& state) noexcept
    : guard_(std::move(guard)), lock_(std::move(lock)), state_(&state) {}

ScriptEngine::StateHandle::StateHandle(StateHandle&& other) noexcept = default;
// Releases our lock before the guard that owns its mutex can go.
ScriptEngine::StateHandle& ScriptEngine::StateHandle::operator=(StateHandle&& other) noexcept {
    if (this != &other) {
        lock_ = std::move(other.lock_);
        guard_ = std::move(other.guard_);
        state_ = other.state_;
    }
    return *this;
}
ScriptEngine::StateHandle::~StateHandle() = default;

ScriptEngine::~ScriptEngine() = default;

std::shared_ptr<ScriptEngine::StateGuard> ScriptEngine::guardOf(lua_State* L) {
    if (L == nullptr) {
        return nullptr;
    }
    const void* address = nullptr;
    std::memcpy(&address, lua_getextraspace(L), sizeof(address));
    return publishedGuards().find(address);
}

void ScriptEngine::publishGuard(lua_State* L, const std::shared_ptr<StateGuard>& guard) {
    const void* address = guard.get();
    std::memcpy(lua_getextraspace(L), &address, sizeof(address));
    publishedGuards().add(guard);
}

void ScriptEngine::withdrawGuard(const std::shared_ptr<StateGuard>& guard) {
    publishedGuards().remove(guard.get());
}

}  // namespace tavrin::qx::iface
