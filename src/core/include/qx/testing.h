#pragma once

// Seams through which tests make the core refuse, or look into it. A fault is armed per core
// call and is consumed by the calls it matches; nothing here is used by the host or the plug-in
// in normal operation, and with no fault armed every call behaves as usual.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "qx/errors.h"
#include "qx/export.h"
#include "qx/factory.h"
#include "qx/uuid.h"

namespace tavrin::qx {
enum class ThreadType;  // qx/thread.h
}

namespace tavrin::qx::testing {

// The core calls a fault can be armed on. RegisterThread covers both forms.
enum class CoreCall {
    RegisterThread,
    RegisterThreadScoped,
    UnregisterThread,
    WaitForThreads,
    WaitForThread,
    SetActiveInstance,
    SetActiveSolution,
    GetThreadStorage,
    SetThreadStorage,
    PinOnCpuCore,
    SaveJsonToDisk,
    PostEvent,
    BindEvent,
};

inline constexpr int kEveryCall = -1;

// Arms `call` to fail with `error`: the next `calls` matching calls fail, or every one
// while `calls` is negative. With `threadType` only calls made for that thread type match
// (calls without a thread type never match then). Arming a call again replaces its fault.
QX_API void setFault(CoreCall call, QXErrc error, int calls = kEveryCall,
                     std::optional<ThreadType> threadType = std::nullopt);
QX_API void clearFault(CoreCall call);
QX_API void clearFaults();

// Arms a fault for its own lifetime.
class QX_API ScopedFault {
public:
    ScopedFault(CoreCall call, QXErrc error, int calls = kEveryCall,
                std::optional<ThreadType> threadType = std::nullopt);
    ~ScopedFault();
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;

private:
    CoreCall call_;
};

// While set, InstanceControllerRegistry::stopInstance hands its request to the hook instead
// of a registered controller and returns the hook's result. An empty function removes it.
using StopInstanceHook = std::function<expected<void>(const Uuid&)>;
QX_API void setStopInstanceHook(StopInstanceHook hook);

// How many buffers that api::buffer::createBuffer made are alive now.
QX_API std::size_t liveBufferCount() noexcept;

// Puts `replacement` in place of a factory's implementation `name` for its own lifetime, then
// restores what was registered before (or removes the name when nothing was). For example a
// creator that returns null makes every create under that name fail with OperationFailed.
template <class FactoryType>
class ScopedImplementation {
public:
    ScopedImplementation(std::string name, typename FactoryType::Creator replacement)
        : name_(std::move(name)), saved_(FactoryType::getImplementation(name_)) {
        (void)FactoryType::registerImplementation(name_, std::move(replacement));
    }
    ~ScopedImplementation() {
        if (saved_) {
            (void)FactoryType::registerImplementation(name_, std::move(*saved_));
        } else {
            (void)FactoryType::unregisterImplementation(name_);
        }
    }
    ScopedImplementation(const ScopedImplementation&) = delete;
    ScopedImplementation& operator=(const ScopedImplementation&) = delete;

private:
    std::string name_;
    std::optional<typename FactoryType::Creator> saved_;
};

}  // namespace tavrin::qx::testing
