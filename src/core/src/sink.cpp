#include "qx/sink.h"

#include <utility>

namespace tavrin::qx {

Sink::Sink(bool input) : input_(input) {}

pKValue Sink::read() {
    auto record = readRecord();
    if (!record) {
        return nullptr;
    }
    return std::move(record->value);
}

std::optional<Sink::Record> Sink::readRecord() {
    std::lock_guard lock(mutex_);
    if (records_.empty()) {
        return std::nullopt;
    }
    Record oldest = std::move(records_.front());
    records_.pop_front();
    return oldest;
}

void Sink::write(const std::string& text1, const std::string& text2, pKValue value,
                 const std::string& text3) {
    Record record{text1, text2, std::move(value), text3};
    std::lock_guard lock(mutex_);
    if (records_.size() == kCapacity) {
        records_.pop_front();
        ++dropped_;
    }
    records_.push_back(std::move(record));
}

void Sink::flush(iface::Instance* instance, bool discard) {
    std::deque<Record> discarded;
    std::lock_guard lock(mutex_);
    lastFlush_ = FlushRecord{instance, discard, lastFlush_.count + 1};
    if (discard) {
        discarded.swap(records_);
    }
}

void Sink::clear() {
    std::deque<Record> cleared;
    std::lock_guard lock(mutex_);
    cleared.swap(records_);
}

std::size_t Sink::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::size_t Sink::droppedCount() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

Sink::FlushRecord Sink::lastFlush() const {
    std::lock_guard lock(mutex_);
    return lastFlush_;
}

}  // namespace tavrin::qx
