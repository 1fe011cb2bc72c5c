#pragma once

// The operations keep the slot order that compiled plug-ins rely on: do not reorder, insert
// or remove virtual functions.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qx/buffer.h"
#include "qx/errors.h"
#include "qx/export.h"
#include "qx/iface/module.h"
#include "qx/kvalue.h"
#include "qx/kvdict.h"
#include "qx/object_registry.h"
#include "qx/performance.h"
#include "qx/sink.h"
#include "qx/ui_state.h"
#include "qx/uuid.h"

namespace tavrin::qx {

enum class InstanceState { Stopped = 1, Starting = 2, Paused = 3, Running = 4, Failed = 5 };

// Where an instance's frames come from. The core knows no sources, so only Unknown exists.
enum class SourceType : std::int32_t { Unknown = 0 };

namespace iface {

class LuaWorkers;
class Solution;

class QX_API Instance : public std::enable_shared_from_this<Instance> {
public:
    virtual ~Instance();
    virtual const Uuid& getInstanceId() const = 0;
    virtual double getDeltaTime() const = 0;
    virtual void setDeltaTime(double deltaTime) = 0;
    virtual void setTimestamp(double timestamp) = 0;
    virtual double getTimestamp() const = 0;
    virtual float getFPS() const = 0;
    virtual void setFPSLabel(float fps) = 0;
    virtual std::int64_t getStartTime() const = 0;
    virtual expected<void> initialize() = 0;
    virtual std::string getName() const = 0;
    virtual void setName(const std::string& name) = 0;
    virtual void clearLog() = 0;
    virtual expected<void> loadConfig(const std::string& path) = 0;
    virtual std::string getSolutionPath() const = 0;
    virtual void setSolutionPath(const std::string& path) = 0;
    virtual std::shared_ptr<UIState> getUIState() const = 0;
    virtual void setUIState(std::shared_ptr<UIState> state) = 0;
    // The next four are not offered by this runtime; implementations throw.
    virtual void getKalman() const = 0;
    virtual void getVersionControl() const = 0;
    virtual void stepThread() const = 0;
    virtual void waitForEpoch(int epoch) const = 0;
    virtual bool isRunning() const = 0;
    virtual bool isPaused() const = 0;
    virtual bool isConfigured() const = 0;
    virtual expected<void> start() = 0;
    virtual bool stop() = 0;
    virtual expected<void> reset() = 0;
    virtual bool setPause(bool paused) = 0;
    virtual InstanceState getState() const = 0;
    virtual void setState(InstanceState state) = 0;
    virtual SourceType getSourceType() const = 0;
    virtual pKValue getLastOutput() = 0;
    virtual expected<std::shared_ptr<Buffer>> getContextBuffer(const std::string& name) = 0;
    virtual void setContextBuffer(const std::string& name,
                                  const std::shared_ptr<Buffer>& buffer) = 0;
    virtual void setPerformanceCounterState(bool enabled) = 0;
    virtual std::vector<std::pair<std::string, std::string>> getLogsList() const = 0;
    virtual std::shared_ptr<Solution> getSolution() const = 0;
    virtual expected<void> setSolution(std::weak_ptr<Solution> solution) = 0;
    virtual expected<void> loadLuaScript(const std::string& path) = 0;
    virtual LuaWorkers* lua() = 0;
    virtual std::unique_ptr<KVDictRoot> config() = 0;
    virtual std::unique_ptr<KVDictRoot> config(const std::string& key) = 0;
    virtual std::unique_ptr<KVDictRoot> state() = 0;
    virtual std::unique_ptr<KVDictRoot> state(const std::string& key) = 0;
    virtual ObjectRegistry<Module, std::string>* modules() = 0;
    virtual Sink* inputSink() = 0;
    virtual Sink* outputSink() = 0;
    virtual internal::PerformanceBase* performance() = 0;

protected:
    Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
};

}  // namespace iface
}  // namespace tavrin::qx
