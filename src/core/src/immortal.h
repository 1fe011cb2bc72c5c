#pragma once

#include <memory>
#include <utility>

namespace tavrin::qx::internal {

// Storage for a process-wide table that is never destroyed, so threads still running during
// static destruction (detached ones, thread-exit hooks) never find it gone. Whatever the table
// must release at exit is released by an explicit shutdown instead.
template <class T>
class Immortal {
public:
    template <class... Args>
    explicit Immortal(Args&&... args) {
        std::construct_at(&value_, std::forward<Args>(args)...);
    }
    ~Immortal() {}
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;

    T& get() noexcept { return value_; }

private:
    union {
        T value_;
    };
};

}  // namespace tavrin::qx::internal
