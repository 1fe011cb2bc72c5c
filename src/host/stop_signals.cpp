/*
 * Receives stop signals on a reader thread through a descriptor, and watches over the stop that
 * follows. The reader sleeps in poll until a signal or a wake-up arrives, and once a stop has
 * begun it also wakes at short intervals to check for a timeout or a slow instance. Other threads
 * change the shared state under the mutex and then wake the reader if it must notice at once. The
 * first signal releases waitUntil; a second ends the process.
 */
#include "stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "console.h"

namespace tavrin::qx {
namespace {

// How often the reader looks at a stop in progress, and how long an instance's stop may take
// before the host says that it is waiting for it.
constexpr int kStopPassMs = 100;
constexpr std::chrono::seconds kSlowStopNotice{1};
// A stop cut short by its timeout that no signal asked for.
constexpr int kExitFailure = 1;

// A null new action makes sigaction only report the current one.
bool isIgnored(int signal) {
    struct sigaction action {};
    return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// A signal the host was started ignoring (SIGHUP under nohup, SIGINT in a background job)
// stays ignored.
sigset_t stopSignalSet() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (!isIgnored(signal)) {
            sigaddset(&signals, signal);
        }
    }
    return signals;
}

// Passes a valid descriptor through, so it can wrap a call inside an initializer; a negative one
// throws with the errno that call left.
int checked(int fd, const char* what) {
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), what);
    }
    return fd;
}

// Blocking has to come first: an unblocked signal would still get its default action, which ends
// the process, instead of waiting to be read from the descriptor.
int blockedSignalFd(const sigset_t& signals) {
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return checked(signalfd(-1, &signals, SFD_CLOEXEC), "cannot read stop signals");
}

// Non-blocking, so that reading or writing the counter cannot hold up a thread.
int wakeFd() {
    return checked(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "cannot make a wake-up event");
}

std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

}  // namespace

// Members are set up in the order of their declaration, and reader_ is declared last: its thread
// starts with the signals blocked and with the descriptors, mutex and flags it uses already built.
StopSignals::StopSignals()
    : signals_(stopSignalSet()),
      signalFd_(blockedSignalFd(signals_)),
      wakeFd_(wakeFd()),
      reader_([this] { read(); }) {}

StopSignals::~StopSignals() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    // The reader may be in a poll without limit. Setting finished_ before waking it means it finds
    // the flag at the top of its loop, and the join then returns before the descriptors are
    // destroyed.
    wake();
    reader_.join();
}

void StopSignals::setStopTimeout(std::chrono::seconds timeout) {
    std::lock_guard lock(mutex_);
    stopTimeout_ = timeout;
}

std::optional<int> StopSignals::received() const {
    std::lock_guard lock(mutex_);
    return first_;
}

std::optional<int> StopSignals::waitUntil(Clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    // The predicate makes a signal that came earlier return at once and keeps a spurious wake-up
    // from ending the wait; at the deadline the result is empty.
    arrived_.wait_until(lock, deadline, [this] { return first_.has_value(); });
    return first_;
}

void StopSignals::beginStop() {
    {
        std::lock_guard lock(mutex_);
        // Only the first cause starts the clock, so beginning a stop after a signal does not
        // extend the timeout.
        if (!stopBegan_) {
            stopBegan_ = Clock::now();
        }
    }
    // Gets the reader out of an endless poll, so that it sees stopBegan_ and changes to timed
    // passes.
    wake();
}

void StopSignals::read() {
    while (true) {
        // Minus one lets poll wait without limit, since there is nothing to time before a stop
        // begins.
        int timeoutMs = -1;
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return;
            }
            if (stopBegan_) {
                timeoutMs = kStopPassMs;
            }
        }
        pollfd events[] = {{signalFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
        if (::poll(events, 2, timeoutMs) > 0) {
            if ((events[1].revents & POLLIN) != 0) {
                // Reading sets the event counter back to zero; left unread, it would make every
                // later poll return immediately.
                std::uint64_t count = 0;
                (void)::read(wakeFd_.get(), &count, sizeof count);
            }
            signalfd_siginfo info{};
            // Takes one signal per pass; if another is pending, the descriptor stays readable and
            // the next poll returns at once.
            if ((events[0].revents & POLLIN) != 0 &&
                ::read(signalFd_.get(), &info, sizeof info) == sizeof info) {
                takeSignal(static_cast<int>(info.ssi_signo));
            }
        }
        watchStop();
    }
}

void StopSignals::takeSignal(int signal) {
    {
        std::lock_guard lock(mutex_);
        // The first signal is stored, starts the clock unless a stop is already under way, and
        // wakes the waiting threads. Any later one falls through to the immediate end, after the
        // lock is released.
        if (!first_) {
            first_ = signal;
            if (!stopBegan_) {
                stopBegan_ = Clock::now();
            }
            arrived_.notify_all();
            return;
        }
    }
    // Follows the shell's convention for death by signal: SIGINT, number 2, gives status 130.
    endAtOnce(128 + signal, "a second stop signal (" + signalName(signal) + ")");
}

void StopSignals::watchStop() {
    Clock::time_point began;
    std::chrono::seconds timeout{0};
    std::optional<int> first;
    {
        // The state is copied under the lock, so that printing and the progress object's own lock
        // are dealt with after mutex_ is released.
        std::lock_guard lock(mutex_);
        if (!stopBegan_ || finished_) {
            return;
        }
        began = *stopBegan_;
        timeout = stopTimeout_;
        first = first_;
    }
    const auto now = Clock::now();
    // A timeout of zero switches this check off. With 5 s, the process ends on the first pass that
    // finds at least 5 s gone since the stop began.
    if (timeout.count() > 0 && now - began >= timeout) {
        // After a signal the status is the same as for a second one, but built from the first; a
        // stop the host began itself gives the plain failure status.
        endAtOnce(first ? 128 + *first : kExitFailure,
                  "the stop took longer than " + std::to_string(timeout.count()) + " s");
    }
    if (const auto slow = progress_.takeSlowStop(now, kSlowStopNotice)) {
        printLine("qxhost: waiting for " + *slow + " to stop");
    }
}

void StopSignals::endAtOnce(int status, const std::string& why) {
    // An empty list means that no added instance is still to be stopped, so what remains is the
    // runtime's own shutdown.
    const std::vector<std::string> waiting = progress_.outstanding();
    printLine("qxhost: " + why + ": ending at once, still waiting for " +
              (waiting.empty() ? "the runtime to shut down" : listed(waiting)));
    // _Exit runs no destructors or exit handlers, so a stuck instance cannot hold it up, but
    // buffered output has to be flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(status);
}

void StopSignals::wake() {
    // An eventfd takes an eight-byte integer and adds it to its counter. The count stays until
    // read, so a wake-up sent before the reader reaches poll is not lost.
    const std::uint64_t one = 1;
    (void)::write(wakeFd_.get(), &one, sizeof one);
}

std::string signalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(signal);
    }
}

}  // namespace tavrin::qx
