#include "console.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "instance_records.h"
#include "qx/iface/instance.h"
#include "qx/thread.h"
#include "record_format.h"

namespace tavrin::qx {
namespace {

// The thread registry's word, not the thread's active instance: a thread keeps that after it
// has stopped working for the instance. The instance is held only to read its id: whoever lets
// it go waits for such short holders.
std::optional<std::string> loggingInstanceId() {
    const auto instance = api::thread::current::instance().lock();
    if (!instance) {
        return std::nullopt;
    }
    return instance->getInstanceId().toString();
}

class LogAppender : public plog::IAppender {
public:
    // Makes the records table first, so that it outlives the appender.
    LogAppender() { (void)instance_records::nameOf(""); }

    void showUpTo(plog::Severity severity) { shown_.store(severity); }

    void write(const plog::Record& record) override {
        const std::optional<std::string> instanceId = loggingInstanceId();
        const plog::Severity severity = record.getSeverity();
        if (instanceId && severity <= plog::error) {
            instance_records::setLastError(*instanceId,
                                           std::string(firstLine(record.getMessage())));
        }
        if (severity > shown_.load()) {
            return;
        }
        const std::string line =
            formatRecord(record, instanceId ? instance_records::nameOf(*instanceId) : "");
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

private:
    std::atomic<plog::Severity> shown_{plog::info};
    std::mutex mutex_;
};

LogAppender& appender() {
    static LogAppender instance;
    return instance;
}

}  // namespace

plog::IAppender& logAppender() {
    return appender();
}

void showRecordsUpTo(plog::Severity severity) {
    appender().showUpTo(severity);
}

// One write per line, so that lines of different threads never mix.
void printLine(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void printError(std::string_view message) {
    std::fputs("qxhost: error: ", stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace tavrin::qx
