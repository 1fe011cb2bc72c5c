#include "stop_signals.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace tavrin::qx {
namespace {

timespec toTimespec(std::chrono::steady_clock::duration duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(duration - seconds);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

}  // namespace

StopSignals::StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

std::optional<int> StopSignals::waitUntil(std::chrono::steady_clock::time_point deadline) const {
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
        const timespec timeout = toTimespec(deadline - now);
        const int signal = sigtimedwait(&signals_, nullptr, &timeout);
        if (signal > 0) {
            return signal;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace tavrin::qx
