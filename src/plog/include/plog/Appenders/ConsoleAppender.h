/*
 * Turns each record into text with Formatter and writes it to stdout or stderr, flushing after
 * every record.
 */
#pragma once

#include <plog/Appenders/IAppender.h>

#include <cstdio>
#include <mutex>

namespace plog {

enum OutputStream { streamStdOut, streamStdErr };

template <class Formatter>
class PLOG_LINKAGE ConsoleAppender : public IAppender {
public:
    explicit ConsoleAppender(OutputStream outStream = streamStdOut)
        : stream_(outStream == streamStdOut ? stdout : stderr) {}

    void write(const Record& record) override {
        // Formatting needs no lock; the mutex covers the write and flush, keeping lines whole.
        const util::nstring line = Formatter::format(record);
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stream_);
        std::fflush(stream_);
    }

private:
    std::mutex mutex_;
    std::FILE* const stream_;
};

}  // namespace plog
