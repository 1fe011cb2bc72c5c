#pragma once

// A module built apart from the test program, with hidden visibility like the plug-in, that
// registers a tree implementation and trades error codes with the program.

#include <dlfcn.h>

#include <system_error>

namespace tavrin::qx::test {

// The implementation name the module registers under Factory<iface::KVDict>. Its trees are
// made through the core's "DEFAULT" creator and hold "madeBy": "test module".
inline constexpr const char* kModuleTreeName = "test-module";

extern "C" {
using RegisterModuleTreeFn = bool();
using MakeModuleErrorFn = void(std::error_code* out);
using IsNotInRegistryFn = bool(const std::error_code* code);
}

// Loads the module once per process and keeps it loaded: the core then holds its creator.
inline void* moduleSymbol(const char* name) {
    static void* const handle = dlopen(QX_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return handle == nullptr ? nullptr : dlsym(handle, name);
}

template <class Fn>
Fn* moduleFunction(const char* name) {
    return reinterpret_cast<Fn*>(moduleSymbol(name));
}

}  // namespace tavrin::qx::test
