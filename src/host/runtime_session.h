#pragma once

#include <filesystem>

namespace tavrin::qx {

// The runtime's process-wide state for one run of the host: marked running with the solution
// folder as home directory (so the instances directory is the solution's "instances") while the
// session lives. Ending it refuses further work and shuts down the event bus and the thread
// registry; every instance must be gone by then.
class RuntimeSession {
public:
    explicit RuntimeSession(const std::filesystem::path& homeDir);
    ~RuntimeSession();

    RuntimeSession(const RuntimeSession&) = delete;
    RuntimeSession& operator=(const RuntimeSession&) = delete;
};

}  // namespace tavrin::qx
