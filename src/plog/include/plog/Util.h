#pragma once

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cassert>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

// With PLOG_LOCAL every logger stays private to the module that includes this, so a
// plug-in and the library it links each keep a logger of their own.
#ifdef PLOG_LOCAL
#define PLOG_LINKAGE __attribute__((visibility("hidden")))
#else
#define PLOG_LINKAGE
#endif
#define PLOG_LINKAGE_HIDDEN __attribute__((visibility("hidden")))

#ifndef PLOG_DEFAULT_INSTANCE_ID
#define PLOG_DEFAULT_INSTANCE_ID 0
#endif

namespace plog {
namespace util {

using nstring = std::string;
using nostringstream = std::ostringstream;

struct Time {
    time_t time;
    unsigned short millitm;
};

inline void ftime(Time* t) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    t->time = tv.tv_sec;
    t->millitm = static_cast<unsigned short>(tv.tv_usec / 1000);
}

inline unsigned int gettid() {
    return static_cast<unsigned int>(::syscall(SYS_gettid));
}

inline void localtime_s(struct tm* out, const time_t* in) {
    ::localtime_r(in, out);
}
inline void gmtime_s(struct tm* out, const time_t* in) {
    ::gmtime_r(in, out);
}

// Reduces a full signature such as "void ns::Cls::run(int) const" to "ns::Cls::run".
inline std::string processFuncName(const char* func) {
    const char* end = std::strchr(func, '(');
    if (!end) {
        return func;
    }
    const char* begin = func;
    for (const char* p = func; p < end; ++p) {
        if (*p == ' ') {
            begin = p + 1;
        }
    }
    return std::string(begin, end);
}

class NonCopyable {
protected:
    NonCopyable() = default;

public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

// The derived object announces itself once it is fully built, so that nothing can
// reach it through getInstance() while it is still under construction.
template <class T>
class PLOG_LINKAGE Singleton : NonCopyable {
public:
    ~Singleton() { instance_ = nullptr; }

    static T* getInstance() { return instance_; }

protected:
    Singleton() = default;

    static void setInstance(T* instance) {
        assert(!instance_);
        instance_ = instance;
    }

private:
    static T* instance_;
};

template <class T>
T* Singleton<T>::instance_ = nullptr;

}  // namespace util
}  // namespace plog
