/*
 * Keeps a list of names with stopped flags, plus which one is being stopped and since when. One
 * mutex guards it all, so the stopping thread can update it while another thread asks what is
 * outstanding or slow. A name is added first, and its token is then passed to stopping and
 * stopped.
 */
#include "stop_progress.h"

#include <utility>

namespace tavrin::qx {

std::size_t StopProgress::add(std::string name) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(name)});
    // The token is the entry's index, which stays valid because entries are only ever appended.
    return entries_.size() - 1;
}

void StopProgress::stopping(std::size_t token) {
    std::lock_guard lock(mutex_);
    // A new current instance restarts the clock and allows one notice of its own.
    current_ = token;
    currentSince_ = Clock::now();
    currentNoticed_ = false;
}

void StopProgress::stopped(std::size_t token) {
    std::lock_guard lock(mutex_);
    entries_.at(token).stopped = true;
    // Finishing an instance that is not the current one leaves the current one's timing alone.
    if (current_ == token) {
        current_.reset();
    }
}

std::vector<std::string> StopProgress::outstanding() const {
    std::vector<std::string> names;
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
        if (!entry.stopped) {
            names.push_back(entry.name);
        }
    }
    return names;
}

std::optional<std::string> StopProgress::takeSlowStop(Clock::time_point now,
                                                      Clock::duration after) {
    std::lock_guard lock(mutex_);
    // With a limit of 1 s, nothing is returned at 900 ms, the name is returned by the first call
    // from 1000 ms on, and later calls get nothing until another stop begins.
    if (!current_ || currentNoticed_ || now - currentSince_ < after) {
        return std::nullopt;
    }
    currentNoticed_ = true;
    return entries_.at(*current_).name;
}

}  // namespace tavrin::qx
