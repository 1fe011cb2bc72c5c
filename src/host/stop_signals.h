#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "file_descriptor.h"
#include "stop_progress.h"

namespace tavrin::qx {

// SIGINT, SIGTERM and SIGHUP, read by a thread of their own for the host's whole life, so that
// no handler ever interrupts the plug-in's code and a signal is never lost while the host is
// busy. The first asks for a clean stop. A second one, or a stop that takes longer than the stop
// timeout, ends the process at once, after saying which instances the host was still waiting
// for; a stop that is slow to finish is reported meanwhile. Threads inherit the blocked signals:
// make this before the first thread starts.
class StopSignals {
public:
    using Clock = std::chrono::steady_clock;

    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Zero waits for a stop without a limit.
    void setStopTimeout(std::chrono::seconds timeout);

    // The first stop signal, once it has arrived.
    std::optional<int> received() const;
    // The first stop signal, as soon as it arrives before `deadline`.
    std::optional<int> waitUntil(Clock::time_point deadline) const;
    // The host has begun to stop for a reason of its own: the stop timeout runs from now.
    void beginStop();

    StopProgress& progress() { return progress_; }

private:
    void read();
    void takeSignal(int signal);
    void watchStop();
    [[noreturn]] void endAtOnce(int status, const std::string& why);
    void wake();

    sigset_t signals_{};
    FileDescriptor signalFd_;
    FileDescriptor wakeFd_;
    StopProgress progress_;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::optional<int> first_;
    std::optional<Clock::time_point> stopBegan_;
    std::chrono::seconds stopTimeout_{0};
    bool finished_ = false;

    std::thread reader_;
};

// "SIGINT", "SIGTERM" or "SIGHUP".
std::string signalName(int signal);

}  // namespace tavrin::qx
