#pragma once

#include <plog/Logger.h>

namespace plog {

// The logger is made by the first call and keeps that call's severity for good; every
// call adds its appender, when there is one.
template <int instanceId>
PLOG_LINKAGE_HIDDEN inline Logger<instanceId>& init(Severity maxSeverity = none,
                                                    IAppender* appender = nullptr) {
    static Logger<instanceId> logger(maxSeverity);
    return appender ? logger.addAppender(appender) : logger;
}

inline Logger<PLOG_DEFAULT_INSTANCE_ID>& init(Severity maxSeverity = none,
                                              IAppender* appender = nullptr) {
    return init<PLOG_DEFAULT_INSTANCE_ID>(maxSeverity, appender);
}

}  // namespace plog
