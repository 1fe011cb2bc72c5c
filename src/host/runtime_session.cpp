/*
 * Shuts events down before threads and drops the first call's result, which a destructor could not
 * return.
 */
#include "runtime_session.h"

#include "qx/events.h"
#include "qx/thread.h"

namespace tavrin::qx {

RuntimeSession::~RuntimeSession() {
    (void)api::events::shutdown();
    api::thread::shutdown();
}

}  // namespace tavrin::qx
