#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::qx {

// The instances the host will still have to stop, and the one it is stopping now, so that a
// thread other than the stopping one can say what the host is waiting for.
class StopProgress {
public:
    using Clock = std::chrono::steady_clock;

    // Returns the instance's token for the calls below.
    std::size_t add(std::string name);
    void stopping(std::size_t token);
    void stopped(std::size_t token);

    // Names of the instances not yet stopped, in the order they were added.
    std::vector<std::string> outstanding() const;
    // The instance being stopped, the first time it is asked for once its stop has taken
    // longer than `after`.
    std::optional<std::string> takeSlowStop(Clock::time_point now, Clock::duration after);

private:
    struct Entry {
        std::string name;
        bool stopped = false;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::optional<std::size_t> current_;
    Clock::time_point currentSince_;
    bool currentNoticed_ = false;
};

}  // namespace tavrin::qx
