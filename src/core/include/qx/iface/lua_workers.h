#pragma once

// The operations keep the slot order that compiled plug-ins rely on: do not reorder, insert
// or remove virtual functions.

#include <string>
#include <thread>

#include "qx/errors.h"
#include "qx/export.h"

namespace tavrin::qx::iface {

// The Lua threads of one instance: its main script thread, its workers and event workers.
class QX_API LuaWorkers {
public:
    virtual ~LuaWorkers();
    virtual expected<void> loadLuaScript(const std::string& path) = 0;
    virtual expected<void> start() = 0;
    virtual bool stop() = 0;
    virtual void runStep() = 0;
    virtual bool isRunningStep() = 0;
    virtual bool isRunning() = 0;
    virtual void mainThread() = 0;
    virtual void workerThread(const std::string& initFn, const std::string& runFn) = 0;
    virtual expected<void> createEventWorker(const std::string& initFn,
                                             const std::string& callbackFn,
                                             const std::string& topic) = 0;
    virtual expected<std::thread::id> createWorker(const std::string& initFn,
                                                   const std::string& runFn) = 0;
    virtual expected<void> deleteWorker(std::thread::id id) = 0;
    virtual float getOnRunLatency() const = 0;

protected:
    LuaWorkers() = default;
    LuaWorkers(const LuaWorkers&) = delete;
    LuaWorkers& operator=(const LuaWorkers&) = delete;
};

}  // namespace tavrin::qx::iface
