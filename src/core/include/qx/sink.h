#pragma once

// An instance's input or output sink: a bounded first-in first-out queue of records. When it
// is full the oldest record makes room and is counted as dropped. There is no downstream
// consumer in this runtime: flushing with `discard` drops the pending records and flushing
// without it keeps them; the last flush is recorded so that callers can be observed.
// Thread-safe.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "qx/export.h"
#include "qx/kvalue.h"

namespace tavrin::qx {

namespace iface {
class Instance;
}

class QX_API Sink {
public:
    static constexpr std::size_t kCapacity = 1000;

    struct Record {
        std::string text1;
        std::string text2;
        pKValue value;
        std::string text3;
    };

    struct FlushRecord {
        const iface::Instance* instance = nullptr;
        bool discard = false;
        std::size_t count = 0;  // flushes so far; 0 means never flushed
    };

    explicit Sink(bool input);
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    bool isInput() const { return input_; }

    // The value of the oldest record, removed from the sink; null when there is none.
    pKValue read();
    // The oldest record, removed from the sink.
    std::optional<Record> readRecord();
    void write(const std::string& text1, const std::string& text2, pKValue value,
               const std::string& text3);
    void flush(iface::Instance* instance, bool discard = true);
    void clear();

    std::size_t size() const;
    std::size_t droppedCount() const;
    FlushRecord lastFlush() const;

private:
    const bool input_;
    mutable std::mutex mutex_;
    std::deque<Record> records_;
    std::size_t dropped_ = 0;
    FlushRecord lastFlush_;
};

}  // namespace tavrin::qx
