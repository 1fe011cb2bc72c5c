#pragma once

namespace tavrin::qx {

// The runtime's process-wide services for one run of the host: ending the session shuts down
// the event bus and the thread registry, so every instance, controller and solution must be
// gone by then.
class RuntimeSession {
public:
    RuntimeSession() = default;
    ~RuntimeSession();

    RuntimeSession(const RuntimeSession&) = delete;
    RuntimeSession& operator=(const RuntimeSession&) = delete;
};

}  // namespace tavrin::qx
