#pragma once

#include <plog/Record.h>

namespace plog {

// Records arrive from every thread, so an appender guards itself.
class PLOG_LINKAGE IAppender {
public:
    virtual ~IAppender() = default;
    virtual void write(const Record& record) = 0;
};

}  // namespace plog
