#pragma once

#include <plog/Severity.h>
#include <plog/Util.h>

#include <cstddef>
#include <ostream>
#include <string>

namespace plog {

// One log statement. Time and thread are taken when the record is made, on the
// logging thread. The getters are virtual so that an appender living in another
// module always runs the code of the module that made the record.
//
// Binary interface: a host built with plog 1.1.11 reads records made here (and the other
// way round), so the virtual functions keep exactly plog 1.1.11's order, the destructor
// included (after getFile), and util::Time keeps its layout. Never add, remove or move a
// virtual function here.
class Record {
public:
    Record(Severity severity, const char* func, size_t line, const char* file, const void* object,
           int instanceId)
        : severity_(severity),
          tid_(util::gettid()),
          object_(object),
          line_(line),
          func_(func),
          file_(file),
          instanceId_(instanceId) {
        util::ftime(&time_);
    }

    Record& ref() { return *this; }

    template <typename T>
    Record& operator<<(const T& data) {
        message_ << data;
        return *this;
    }

    Record& operator<<(char data) {
        message_ << data;
        return *this;
    }

    Record& operator<<(const char* data) {
        message_ << (data ? data : "(null)");
        return *this;
    }

    Record& operator<<(char* data) { return *this << static_cast<const char*>(data); }

    Record& operator<<(const std::string& data) {
        message_ << data;
        return *this;
    }

    Record& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
        message_ << manipulator;
        return *this;
    }

    virtual const util::Time& getTime() const { return time_; }
    virtual Severity getSeverity() const { return severity_; }
    virtual unsigned int getTid() const { return tid_; }
    virtual const void* getObject() const { return object_; }
    virtual size_t getLine() const { return line_; }

    virtual const char* getMessage() const {
        messageText_ = message_.str();
        return messageText_.c_str();
    }

    virtual const char* getFunc() const {
        funcName_ = util::processFuncName(func_);
        return funcName_.c_str();
    }

    virtual const char* getFile() const { return file_; }
    virtual ~Record() = default;
    virtual int getInstanceId() const { return instanceId_; }

private:
    util::Time time_{};
    const Severity severity_;
    const unsigned int tid_;
    const void* const object_;
    const size_t line_;
    util::nostringstream message_;
    const char* const func_;
    const char* const file_;
    const int instanceId_;
    mutable std::string funcName_;
    mutable std::string messageText_;
};

}  // namespace plog
