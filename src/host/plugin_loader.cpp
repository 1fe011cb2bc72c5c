/*
 * Opens a shared library, finds its two entry points by name and calls them, logInit before
 * registerHandler, so the appender is handed over before anything registers. Both lookups finish
 * before either call, so a module lacking one of the names has neither run. Failures come back as
 * text naming the path.
 */
#include "plugin_loader.h"

#include <dlfcn.h>

namespace tavrin::qx {
namespace {

using LogInitFunction = void (*)(plog::Severity, plog::IAppender*);
using RegisterHandlerFunction = void (*)();

// dlerror gives null when no error is pending, and a std::string must not be built from null.
std::string lastDlError() {
    const char* message = dlerror();
    return message != nullptr ? message : "unknown error";
}

template <class Function>
tl::expected<Function, std::string> findEntryPoint(void* module, const std::string& path,
                                                   const char* name) {
    // Drops an error left by an earlier call, so that the text read after a failed dlsym belongs
    // to this lookup.
    dlerror();
    void* symbol = dlsym(module, name);
    if (symbol == nullptr) {
        return tl::unexpected("plug-in " + path + " has no entry point " + name + ": " +
                              lastDlError());
    }
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

tl::expected<void, std::string> loadPlugin(const std::string& path, plog::Severity severity,
                                           plog::IAppender* appender) {
    // RTLD_NOW makes an unresolved function fail here, not at its first call; RTLD_LOCAL keeps the
    // module's symbols from resolving references in libraries loaded later.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        return tl::unexpected("cannot load plug-in " + path + ": " + lastDlError());
    }
    auto logInit = findEntryPoint<LogInitFunction>(module, path, "logInit");
    if (!logInit) {
        return tl::unexpected(logInit.error());
    }
    auto registerHandler = findEntryPoint<RegisterHandlerFunction>(module, path, "registerHandler");
    if (!registerHandler) {
        return tl::unexpected(registerHandler.error());
    }
    (*logInit)(severity, appender);
    (*registerHandler)();
    return {};
}

}  // namespace tavrin::qx
