/*
 * Checks the thread registry: which threads it knows, which layers of registration they carry,
 * which instance they work for, and what the waiting calls wait for. Tests pass threads to it
 * through handOver, hold them at a gate in Worker, and run a blocking wait on a Waiter to see that
 * it has not returned yet. A handed-over thread takes its instance from the thread that hands it
 * over. Gates have to be opened and the threads waited for before a test ends, since the threads
 * use objects on the test's stack.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "qx/testing.h"
#include "qx/thread.h"

namespace tavrin::qx {
namespace {

namespace reg = api::thread;
using namespace std::chrono_literals;

// Long enough for a wait that wrongly returns early to have returned.
constexpr auto kSettle = 50ms;

// Polls `condition` until it holds or a generous time has passed; says whether it held.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The registry compares instances by owner only, so a control block without an object stands
// in for an instance.
std::shared_ptr<iface::Instance> makeInstance() {
    // The aliasing constructor shares ownership of the int but stores a null pointer. The result
    // has its own control block and keeps weak pointers unexpired, yet get returns null, so two of
    // these compare equal with == and have to be told apart by owner.
    return std::shared_ptr<iface::Instance>(std::make_shared<int>(0), nullptr);
}

template <class T>
bool sameOwner(const std::weak_ptr<T>& held, const std::shared_ptr<T>& expected) {
    // Two pointers have the same owner when neither orders before the other. The expired check
    // comes on top, because two empty pointers would also pass that comparison.
    return !held.expired() && !held.owner_before(expected) && !expected.owner_before(held);
}

// A worker body that ends only when its gate opens, and records that it got to its end.
struct Worker {
    std::latch gate{1};
    std::atomic<bool> ended{false};

    std::function<void()> body(std::function<void()> beforeGate = {}) {
        // The returned function keeps a pointer to this Worker, so the Worker has to outlive the
        // thread. beforeGate runs on the new thread before it blocks, which lets a test look at
        // registry state from inside the worker.
        return [this, beforeGate] {
            if (beforeGate) {
                beforeGate();
            }
            gate.wait();
            ended = true;
        };
    }
};

// Hands a new thread running `body` to the registry, as a script thread does for a worker; the
// thread, like a worker, starts its work once the registry knows it.
std::thread::id handOver(std::function<void()> body) {
    std::thread thread([body = std::move(body)] {
        // A refused registration would leave this loop spinning, which is why the test of a
        // refused thread builds its own thread.
        while (!reg::current::isWorkerThread()) {
            std::this_thread::sleep_for(1ms);
        }
        body();
    });
    // Read before the move: afterwards thread no longer names a thread, and get_id would return
    // the empty id.
    const std::thread::id id = thread.get_id();
    EXPECT_TRUE(reg::registerThread(std::move(thread), ThreadType::Worker, 1, "test:worker"));
    return id;
}

// Runs waitForThreads on its own thread so the test can see whether it has returned.
class Waiter {
public:
    explicit Waiter(std::weak_ptr<iface::Instance> instance)
        : thread_([this, instance] {
              result_ = reg::waitForThreads(instance, ThreadType::Worker);
              returned_ = true;
          }) {}
    ~Waiter() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool returned() const { return returned_; }
    // Blocks until the wait has ended; the join also makes the plain read of result_ valid. Call
    // it once at most, as a second join on the same thread throws.
    expected<void> result() {
        thread_.join();
        return result_;
    }

private:
    expected<void> result_;
    std::atomic<bool> returned_{false};
    // Declared last because members are constructed in this order: the thread starts at once and
    // writes result_ and returned_, which have to exist by then.
    std::thread thread_;
};

// Lists the layers of a thread from the bottom to the top, as the stacking test relies on. An id
// that the snapshot does not hold gives an empty list.
std::vector<ThreadType> layersOf(std::thread::id id) {
    std::vector<ThreadType> layers;
    for (const reg::ThreadInfo& thread : reg::snapshot()) {
        if (thread.id == id) {
            for (const reg::RegistrationInfo& layer : thread.layers) {
                layers.push_back(layer.type);
            }
        }
    }
    return layers;
}

std::vector<ThreadType> ownLayers() {
    return layersOf(std::this_thread::get_id());
}

class ThreadRegistryTest : public ::testing::Test {
protected:
    // Tests share one thread and one registry, so leftovers would reach the next test. Faults are
    // cleared before the registry is used again. The loop pops layers until the test thread is no
    // longer registered, and the assertion ends it if a pop fails.
    void TearDown() override {
        testing::clearFaults();
        ASSERT_TRUE(reg::setActiveInstance({}));
        while (reg::current::isWorkerThread()) {
            ASSERT_TRUE(reg::unregisterThread());
        }
        for (const reg::ThreadInfo& thread : reg::snapshot()) {
            EXPECT_FALSE(thread.base) << "a test left a thread it handed over unjoined";
        }
    }
};

TEST_F(ThreadRegistryTest, WaitForThreadsReturnsOnlyAfterEveryWorkerOfTheInstanceEnded) {
    const auto instance = makeInstance();
    const auto other = makeInstance();
    Worker first, second, foreign;
    ASSERT_TRUE(reg::setActiveInstance(instance));
    handOver(first.body());
    handOver(second.body());
    ASSERT_TRUE(reg::setActiveInstance(other));
    handOver(foreign.body());

    // Two waits on the same instance have to succeed together, although a std::thread can be
    // joined just once.
    Waiter waiter(instance), secondWaiter(instance);
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(waiter.returned());
    EXPECT_FALSE(secondWaiter.returned());

    first.gate.count_down();
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(waiter.returned());

    second.gate.count_down();
    EXPECT_TRUE(waiter.result());
    EXPECT_TRUE(secondWaiter.result());
    EXPECT_TRUE(first.ended && second.ended);
    EXPECT_FALSE(foreign.ended);

    // Opened and waited for before the test ends, because its body points at foreign on this
    // stack.
    foreign.gate.count_down();
    EXPECT_TRUE(reg::waitForThreads(other, ThreadType::Worker));
    EXPECT_TRUE(foreign.ended);
}

TEST_F(ThreadRegistryTest, WorkersMadeByWorkersAreWaitedFor) {
    const auto instance = makeInstance();
    Worker grandchild;
    std::atomic<bool> childEnded{false}, parentEnded{false};
    // The parent names the instance; the child only inherits it, and pops its own layer after
    // handing over, as a script thread does after making a worker.
    auto child = [&] {
        // Nothing in child sets an active instance, so the link from grandchild to instance comes
        // from child's own hand-over by parent.
        handOver(grandchild.body());
        EXPECT_TRUE(reg::unregisterThread());
        childEnded = true;
    };
    auto parent = [&] {
        EXPECT_TRUE(reg::setActiveInstance(instance));
        handOver(child);
        parentEnded = true;
    };
    ASSERT_TRUE(reg::setActiveInstance(instance));
    handOver(parent);

    Waiter waiter(instance);
    // Once parent and child are done, grandchild is the sole worker left, so a waiter that had
    // listed the workers just once at its start could return here.
    EXPECT_TRUE(eventually([&] { return childEnded && parentEnded; }));
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(waiter.returned());

    grandchild.gate.count_down();
    EXPECT_TRUE(waiter.result());
    EXPECT_TRUE(grandchild.ended);
}

TEST_F(ThreadRegistryTest, AMainThreadThatPoppedItsLayerStillCoversItsLaterWorkers) {
    const auto instance = makeInstance();
    Worker first, second;
    std::atomic<bool> waited{false};
    std::thread mainThread([&] {
        ASSERT_TRUE(reg::registerThread(ThreadType::Main, -1, instance, "test:main"));
        handOver(first.body());
        EXPECT_TRUE(reg::unregisterThread());
        // Handed over after the Main layer was popped. The instance given at registration still
        // applies, as the wait below has to cover second too.
        handOver(second.body());
        EXPECT_TRUE(reg::unregisterThread());
        EXPECT_TRUE(reg::waitForThreads(instance, ThreadType::Worker));
        waited = true;
        EXPECT_FALSE(reg::current::isWorkerThread());
    });

    first.gate.count_down();
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(waited);
    second.gate.count_down();
    mainThread.join();
    EXPECT_TRUE(first.ended && second.ended);
}

// The host names records after the instance a thread works for: a registered thread's own
// association, or for a handed-over thread its creator's; nothing once the thread is no longer
// registered, even though its active instance stays.
TEST_F(ThreadRegistryTest, CurrentInstanceIsTheAssociationOfARegisteredThread) {
    const auto instance = makeInstance();
    ASSERT_TRUE(reg::setActiveInstance(instance));
    EXPECT_TRUE(reg::current::instance().expired());

    ASSERT_TRUE(reg::registerThread(ThreadType::Main, -1, instance, "test:main"));
    EXPECT_TRUE(sameOwner(reg::current::instance(), instance));
    Worker worker;
    std::weak_ptr<iface::Instance> seenByWorker;
    handOver(worker.body([&] { seenByWorker = reg::current::instance(); }));
    // The worker was associated when it was handed over, so popping this layer does not change
    // what it sees, even if it has not run its lookup yet.
    ASSERT_TRUE(reg::unregisterThread());
    EXPECT_TRUE(reg::current::instance().expired());

    worker.gate.count_down();
    ASSERT_TRUE(reg::waitForThreads(instance, ThreadType::Worker));
    EXPECT_TRUE(sameOwner(seenByWorker, instance));
}

TEST_F(ThreadRegistryTest, AnInstanceThatDiedStillMatchesItsWorkers) {
    auto instance = makeInstance();
    const std::weak_ptr<iface::Instance> weak = instance;
    Worker worker;
    ASSERT_TRUE(reg::setActiveInstance(instance));
    handOver(worker.body());
    // The instance is dead from here on. weak keeps the control block alive, so owner comparison
    // still matches the worker's registration.
    instance.reset();

    Waiter waiter(weak);
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(waiter.returned());
    worker.gate.count_down();
    EXPECT_TRUE(waiter.result());
    EXPECT_TRUE(worker.ended);
}

TEST_F(ThreadRegistryTest, ASelfRegisteredThreadIsWaitedForWhileItsTopLayerIsAWorker) {
    const auto instance = makeInstance();
    // The latches run the two threads in step: registered with Main on top, scope dropped so that
    // Worker is on top, unregistered, finished. The thread is held in each state while the test
    // checks it.
    std::latch registered{1}, dropScope{1}, scopeDropped{1}, unregister{1}, finish{1};
    std::thread self([&] {
        ASSERT_TRUE(reg::registerThread(ThreadType::Worker, 1, instance, "test:self"));
        auto scope = reg::registerThreadScoped(ThreadType::Main, 1, "test:scoped");
        ASSERT_TRUE(scope);
        registered.count_down();
        dropScope.wait();
        { auto ended = std::move(*scope); }
        scopeDropped.count_down();
        unregister.wait();
        EXPECT_TRUE(reg::unregisterThread());
        finish.wait();
    });
    registered.wait();
    EXPECT_TRUE(reg::waitForThreads(instance, ThreadType::Worker)) << "its top layer is Main";

    dropScope.count_down();
    scopeDropped.wait();
    Waiter waiter(instance);
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(waiter.returned());
    unregister.count_down();
    EXPECT_TRUE(waiter.result()) << "the thread still runs, but is no longer registered";
    finish.count_down();
    self.join();
}

TEST_F(ThreadRegistryTest, NoWaitWaitsForItsCaller) {
    const auto instance = makeInstance();
    std::thread::id workerId;
    expected<void> ownThreads, ownId, otherThreads;
    std::latch done{1};
    ASSERT_TRUE(reg::setActiveInstance(instance));
    workerId = handOver([&] {
        // instance has no other worker, so a wait that included its caller would block here for
        // good.
        ownThreads = reg::waitForThreads(instance, ThreadType::Worker);
        otherThreads = reg::waitForThreads(instance, ThreadType::Background);
        ownId = reg::waitForThread(std::this_thread::get_id());
        done.count_down();
    });
    done.wait();
    EXPECT_TRUE(ownThreads);
    EXPECT_TRUE(otherThreads);
    EXPECT_EQ(ownId.error(), QXErrc::InvalidArgument);
    EXPECT_TRUE(reg::waitForThread(workerId));
    EXPECT_TRUE(reg::waitForThread(workerId)) << "a joined thread is an unknown id";
    EXPECT_TRUE(reg::waitForThread(std::thread::id{}));
}

TEST_F(ThreadRegistryTest, ARefusedHandedOverThreadIsKeptUntilJoined) {
    const auto instance = makeInstance();
    Worker worker;
    std::atomic<int> registered{-1};
    // Not made through handOver, whose thread would poll for its registration without end.
    // registered starts at -1 to mean that the body has not looked yet; a refused thread stores 0.
    std::thread thread(worker.body([&] { registered = reg::current::isWorkerThread(); }));
    const std::thread::id id = thread.get_id();
    ASSERT_TRUE(reg::setActiveInstance(instance));
    {
        testing::ScopedFault refuse(testing::CoreCall::RegisterThread, QXErrc::OperationFailed);
        auto result = reg::registerThread(std::move(thread), ThreadType::Worker, 1, "test:refused");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), QXErrc::OperationFailed);
    }
    // The registry takes the thread over even when it refuses it, so the caller has nothing left
    // to join.
    EXPECT_FALSE(thread.joinable());
    EXPECT_TRUE(reg::waitForThreads(instance, ThreadType::Worker)) << "refused threads are ignored";
    EXPECT_FALSE(worker.ended);
    auto threads = reg::snapshot();
    auto found = std::find_if(threads.begin(), threads.end(),
                              [id](const reg::ThreadInfo& info) { return info.id == id; });
    ASSERT_NE(found, threads.end());
    EXPECT_TRUE(found->refused);

    worker.gate.count_down();
    EXPECT_TRUE(reg::waitForThread(id));
    EXPECT_TRUE(worker.ended);
    EXPECT_EQ(registered, 0);

    std::thread empty;
    EXPECT_EQ(reg::registerThread(std::move(empty), ThreadType::Worker, 1, "test:empty").error(),
              QXErrc::InvalidArgument);
}

TEST_F(ThreadRegistryTest, RegistrationsStackAndEveryEndRemovesOnlyItsOwnLayer) {
    using enum ThreadType;
    ASSERT_TRUE(reg::registerThread(Background, 1, {}, "test:base"));
    {
        auto outer = reg::registerThreadScoped(Main, 1, "test:outer");
        auto inner = reg::registerThreadScoped(Worker, 1, "test:inner");
        ASSERT_TRUE(outer && inner);
        EXPECT_EQ(ownLayers(), (std::vector{Background, Main, Worker}));

        { auto early = std::move(*outer); }
        // Moving outer into early ends it at the closing brace. Main goes from the middle of the
        // stack, and Worker stays on top of Background.
        EXPECT_EQ(ownLayers(), (std::vector{Background, Worker}));

        // Pops the top layer, which is inner's Worker; inner then finds nothing of its own to
        // remove when its scope ends, and Background stays.
        EXPECT_TRUE(reg::unregisterThread());
        EXPECT_EQ(ownLayers(), std::vector{Background});
    }
    EXPECT_EQ(ownLayers(), std::vector{Background}) << "a popped scope removes nothing else";

    const std::thread::id self = std::this_thread::get_id();
    auto moved = reg::registerThreadScoped(Worker, 1, "test:moved");
    ASSERT_TRUE(moved);
    // The lambda is mutable so that it can move the captured scope out and destroy it on the new
    // thread. The layer goes from the test thread, which registered it, not from the one that ran
    // the destructor.
    std::thread([scope = std::move(*moved)]() mutable { auto ended = std::move(scope); }).join();
    EXPECT_EQ(layersOf(self), std::vector{Background}) << "a scope ends where it is destroyed";

    EXPECT_TRUE(reg::unregisterThread());
    EXPECT_FALSE(reg::current::isWorkerThread());
    EXPECT_TRUE(reg::unregisterThread()) << "nothing to pop is success";
    EXPECT_TRUE(ownLayers().empty());
}

TEST_F(ThreadRegistryTest, AHandedOverThreadKeepsItsBaseRegistration) {
    std::vector<bool> seen;
    const std::thread::id id = handOver([&] {
        // Succeeds without taking the base registration away: the next lookup still finds the
        // thread registered.
        EXPECT_TRUE(reg::unregisterThread());
        seen.push_back(reg::current::isWorkerThread());
        {
            auto scope = reg::registerThreadScoped(ThreadType::Worker, 1, "test:nested");
            EXPECT_TRUE(scope);
        }
        seen.push_back(reg::current::isWorkerThread());
    });
    ASSERT_TRUE(reg::waitForThread(id));
    EXPECT_EQ(seen, (std::vector{true, true}));
}

// A waiter that has joined a thread drops its entry only once it holds the lock again, and a
// thread handed over meanwhile may already carry the joined thread's id. Many loops at once
// make that likely; replacing the entry too early ends the process (a joinable thread is
// destroyed).
TEST_F(ThreadRegistryTest, AThreadThatTakesTheIdOfAJustJoinedThreadIsKept) {
    constexpr int kLoops = 16;
    constexpr int kRounds = 200;
    std::vector<std::thread> loops;
    for (int loop = 0; loop < kLoops; ++loop) {
        loops.emplace_back([] {
            for (int round = 0; round < kRounds; ++round) {
                // Empty bodies end at once, so ids are freed and reused quickly. 16 loops of 200
                // rounds hand over 2 threads per round, 6400 in total.
                std::thread first([] {});
                const std::thread::id firstId = first.get_id();
                EXPECT_TRUE(reg::registerThread(std::move(first), ThreadType::Worker, 1, "test:a"));
                std::thread waiter([firstId] { EXPECT_TRUE(reg::waitForThread(firstId)); });
                std::thread second([] {});
                const std::thread::id secondId = second.get_id();
                EXPECT_TRUE(
                    reg::registerThread(std::move(second), ThreadType::Worker, 1, "test:b"));
                waiter.join();
                EXPECT_TRUE(reg::waitForThread(secondId));
            }
        });
    }
    for (std::thread& loop : loops) {
        loop.join();
    }
}

TEST_F(ThreadRegistryTest, ThreadStorageIsPerThread) {
    const auto instance = makeInstance();
    const auto solution = std::shared_ptr<iface::Solution>(std::make_shared<int>(0), nullptr);
    ASSERT_TRUE(reg::setThreadStorage(StorageType::Solution));
    ASSERT_TRUE(reg::setActiveInstance(instance));
    ASSERT_TRUE(reg::setActiveSolution(solution));

    std::thread([] {
        EXPECT_EQ(reg::getThreadStorage().value(), StorageType::Unset);
        EXPECT_TRUE(reg::activeInstance().expired());
        EXPECT_TRUE(reg::activeSolution().expired());
        EXPECT_FALSE(reg::current::isWorkerThread());
    }).join();

    EXPECT_EQ(reg::getThreadStorage().value(), StorageType::Solution);
    // The stand-ins hold no object, so only their owners tell them apart.
    EXPECT_TRUE(sameOwner(reg::activeInstance(), instance));
    EXPECT_TRUE(sameOwner(reg::activeSolution(), solution));
    EXPECT_EQ(reg::setThreadStorage(static_cast<StorageType>(2)).error(), QXErrc::InvalidArgument);
    // TearDown resets the active instance but not the storage type or the active solution, so the
    // test does it here.
    ASSERT_TRUE(reg::setThreadStorage(StorageType::Unset));
    ASSERT_TRUE(reg::setActiveSolution({}));
}

TEST_F(ThreadRegistryTest, PinOnCpuCorePinsOnOneOfTheAllowedProcessors) {
    // Affinity belongs to a thread and is passed on to threads it creates, so the pinning happens
    // on a thread of its own.
    std::thread([] {
        cpu_set_t before, after;
        ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
        ASSERT_TRUE(reg::pinOnCpuCore());
        ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
        ASSERT_EQ(CPU_COUNT(&after), 1);
        cpu_set_t both;
        // The common set has one entry only if the chosen processor was allowed before: {2, 3} and
        // then {3} leaves 1, while {2, 3} and then {0} leaves 0.
        CPU_AND(&both, &before, &after);
        EXPECT_EQ(CPU_COUNT(&both), 1);
    }).join();
}

TEST_F(ThreadRegistryTest, ShutdownReapsOwnedThreadsAndRefusesLaterRegistrations) {
    // The threadsafe style starts the test program afresh for the child instead of running on
    // after a bare fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Registrations are refused after a shutdown, which would break later tests, so it runs in a
    // child process. shutdown has to return with one owned thread finished and another blocked on
    // a latch that is not opened. std::exit does not destroy that latch, which lives on the stack,
    // under the blocked thread. Exit code 0 stands for both registrations refused, late taken over
    // and an empty snapshot.
    EXPECT_EXIT(
        {
            std::latch never{1};
            handOver([] { (void)reg::current::isWorkerThread(); });
            handOver([&never] { never.wait(); });
            std::this_thread::sleep_for(kSettle);
            reg::shutdown();
            std::thread late([] {});
            const bool refused =
                reg::registerThread(std::move(late), ThreadType::Worker, 1, "test:late").error() ==
                    QXErrc::RuntimeNotRunning &&
                reg::registerThread(ThreadType::Main, 1, {}, "test:late").error() ==
                    QXErrc::RuntimeNotRunning;
            std::exit(refused && !late.joinable() && reg::snapshot().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin::qx
