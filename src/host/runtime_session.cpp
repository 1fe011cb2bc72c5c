#include "runtime_session.h"

#include "qx/events.h"
#include "qx/system.h"
#include "qx/thread.h"

namespace tavrin::qx {

RuntimeSession::RuntimeSession(const std::filesystem::path& homeDir) {
    api::system::setQxHomeDir(homeDir.string());
    api::setRunning(true);
}

RuntimeSession::~RuntimeSession() {
    api::setRunning(false);
    (void)api::events::shutdown();
    api::thread::shutdown();
}

}  // namespace tavrin::qx
