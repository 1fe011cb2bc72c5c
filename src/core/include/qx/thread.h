#pragma once

// The host's thread registry. It knows which threads run for which instance, so that an
// instance's main script thread can wait until every worker of that instance has ended, and it
// owns the worker threads handed to it. Instances are held weakly and compared by owner, so an
// instance that has died still matches its threads and the registry never keeps one alive.
//
// Each thread has a stack of registrations. Self-registrations push a layer; unregisterThread()
// pops the top layer (and succeeds as a no-op on a thread without one); a scope removes its own
// layer wherever it stands. A thread taken over with registerThread(std::thread&&) also has a
// base registration that lives until the thread has been joined and that no pop removes. When a
// thread that used the registry ends, its remaining self-registrations end with it.
//
// Each thread is associated with at most one instance: the last one given to setActiveInstance or
// to a self-registration. A thread that is taken over inherits its creator's association, so
// workers made by workers, or made after their creator popped its own layer, stay covered.
//
// The registry is never destroyed (a thread that ends during process exit still finds it); at
// exit it runs shutdown(), so no thread it owns outlives the program unjoined and undetached.
// Tests make any call here that returns an expected fail through qx/testing.h.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qx/errors.h"
#include "qx/export.h"

namespace tavrin::qx {

namespace iface {
class Instance;
class Solution;
}  // namespace iface

enum class ThreadType { Background = 0, Main = 1, Worker = 2 };
enum class StorageType { Solution = 1, Unset = 3 };
enum class Affinity { Worker = 1 };

namespace api::thread {

class ThreadRegistrationScope;

// Registers the calling thread, with no instance, until the returned scope dies.
QX_API expected<ThreadRegistrationScope> registerThreadScoped(ThreadType type, int number,
                                                              const std::string& label);

// Removes its own registration when it dies, on whichever thread that happens; it does nothing
// when that registration is already gone (popped by unregisterThread, or the thread ended).
class QX_API ThreadRegistrationScope {
public:
    ~ThreadRegistrationScope();
    ThreadRegistrationScope(ThreadRegistrationScope&& other) noexcept;
    ThreadRegistrationScope& operator=(ThreadRegistrationScope&& other) noexcept;
    ThreadRegistrationScope(const ThreadRegistrationScope&) = delete;
    ThreadRegistrationScope& operator=(const ThreadRegistrationScope&) = delete;

private:
    friend expected<ThreadRegistrationScope> registerThreadScoped(ThreadType, int,
                                                                  const std::string&);
    ThreadRegistrationScope(std::thread::id thread, std::uint64_t token) noexcept;
    void release() noexcept;

    std::thread::id thread_;
    std::uint64_t token_ = 0;  // 0 once moved from
};

// Registers the calling thread. A non-empty `instance` becomes the thread's association; an
// empty one leaves the association as it was. `number` (-1 for none) and `label` are kept for
// snapshot() only. RuntimeNotRunning (76) after shutdown().
QX_API expected<void> registerThread(ThreadType type, int number,
                                     std::weak_ptr<iface::Instance> instance,
                                     const std::string& label);

// Takes `thread` over before anything else, also when it refuses, so the caller is never left
// with a joinable thread. A refused thread is kept: waitForThread(id) can still join it,
// waitForThreads ignores it and shutdown() reaps it (after shutdown it is detached at once).
// InvalidArgument (15) for a thread that is not joinable. The registry knows the thread only once
// this returns, so the thread should wait for isWorkerThread() before it makes workers itself.
QX_API expected<void> registerThread(std::thread&& thread, ThreadType type, int number,
                                     const std::string& label);

// Pops the calling thread's top self-registration; success also when it has none.
QX_API expected<void> unregisterThread();

// Returns once no thread of `type` associated with `instance` is left, the caller excepted. A
// thread taken over is joined (once, and outside the registry's lock, so the exiting thread can
// still use the registry); for a self-registered thread whose top layer has `type` it waits until
// that layer is gone. Each pass looks again, so workers made meanwhile are covered too.
QX_API expected<void> waitForThreads(const std::weak_ptr<iface::Instance>& instance,
                                     ThreadType type);

// The same for one thread, refused ones included. An unknown id succeeds at once; the caller's
// own id gives InvalidArgument (15), since a thread cannot wait for its own end.
QX_API expected<void> waitForThread(std::thread::id id);

namespace current {
// True while the calling thread has a self-registration or is a thread the registry accepted.
QX_API bool isWorkerThread();
// The calling thread's association while isWorkerThread(); empty otherwise. For the host's
// diagnostics: it tells which instance a thread works for.
QX_API std::weak_ptr<iface::Instance> instance();
}  // namespace current

// Per thread, on any thread, registered or not; held weakly. The instance also becomes the
// thread's association.
QX_API expected<void> setActiveInstance(const std::weak_ptr<iface::Instance>& instance);
QX_API expected<void> setActiveSolution(std::weak_ptr<iface::Solution> solution);
QX_API std::weak_ptr<iface::Instance> activeInstance();
QX_API std::weak_ptr<iface::Solution> activeSolution();

// Per thread; a thread starts with Unset. InvalidArgument (15) for a value with no enumerator.
QX_API expected<StorageType> getThreadStorage();
QX_API expected<void> setThreadStorage(StorageType storage);

// Pins the calling thread on one processor, taken round-robin from the processors the thread is
// allowed to use (a fixed index fails in a restricted cpuset). OperationFailed (6) on failure.
QX_API expected<void> pinOnCpuCore();

// The stand-in has no performance modes: these accept the request and change nothing.
QX_API void setPerformanceMode(Affinity affinity);
QX_API void setPerformanceModeTh(Affinity affinity, std::thread& thread);

// Threads that run detached count themselves here, so the host can wait for them before exit.
QX_API extern std::atomic<int> detachedThreadCount;

struct RegistrationInfo {
    ThreadType type;
    int number;
    std::string label;
};

struct ThreadInfo {
    std::thread::id id;
    std::optional<RegistrationInfo> base;  // set for a thread taken over and not yet joined
    bool refused = false;
    std::vector<RegistrationInfo> layers;  // self-registrations, bottom first
};

// The registry's threads, for diagnostics.
QX_API std::vector<ThreadInfo> snapshot();

// For the host, after its instances have stopped: refuses every later registration with
// RuntimeNotRunning (76), joins the owned threads known to have ended and detaches the others
// (a thread that never used the registry cannot be known to have ended). Threads being joined by
// a waiter are left to it. Never destroys a joinable thread.
QX_API void shutdown();

}  // namespace api::thread
}  // namespace tavrin::qx
