#pragma once

#include <plog/Appenders/IAppender.h>
#include <plog/Util.h>

#include <cassert>
#include <vector>

namespace plog {

// A logger is itself an appender, so one module's logger can be handed to another
// module's init() to chain them. The appender list is not guarded: appenders are added
// during start-up, before records flow.
template <int instanceId>
class PLOG_LINKAGE Logger : public util::Singleton<Logger<instanceId>>, public IAppender {
public:
    explicit Logger(Severity maxSeverity = none) : maxSeverity_(maxSeverity) {
        util::Singleton<Logger<instanceId>>::setInstance(this);
    }

    Logger& addAppender(IAppender* appender) {
        assert(appender != this);
        appenders_.push_back(appender);
        return *this;
    }

    Severity getMaxSeverity() const { return maxSeverity_; }
    void setMaxSeverity(Severity severity) { maxSeverity_ = severity; }
    bool checkSeverity(Severity severity) const { return severity <= maxSeverity_; }

    void write(const Record& record) override {
        if (checkSeverity(record.getSeverity())) {
            *this += record;
        }
    }

    void operator+=(const Record& record) {
        for (IAppender* appender : appenders_) {
            appender->write(record);
        }
    }

private:
    Severity maxSeverity_;
    std::vector<IAppender*> appenders_;
};

template <int instanceId>
inline Logger<instanceId>* get() {
    return Logger<instanceId>::getInstance();
}

inline Logger<PLOG_DEFAULT_INSTANCE_ID>* get() {
    return get<PLOG_DEFAULT_INSTANCE_ID>();
}

}  // namespace plog
