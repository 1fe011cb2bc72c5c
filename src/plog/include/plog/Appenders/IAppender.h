#pragma once

#include <plog/Record.h>

namespace plog {

// Records arrive from every thread, so an appender guards itself.
// Binary interface: appenders cross module boundaries (logInit), so the virtual functions
// keep plog 1.1.11's order: the destructor, then write.
class PLOG_LINKAGE IAppender {
public:
    virtual ~IAppender() = default;
    virtual void write(const Record& record) = 0;
};

}  // namespace plog
