#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace sol::detail {

struct free_deleter {
    void operator()(char* text) const noexcept { std::free(text); }
};

inline std::string demangle(const std::type_info& info) {
    int status = 0;
    std::unique_ptr<char, free_deleter> name(
        abi::__cxa_demangle(info.name(), nullptr, nullptr, &status));
    return status == 0 && name ? std::string(name.get()) : std::string(info.name());
}

// A readable C++ name of T. It is built from the type itself, so every module that links
// the layer computes the same text for the same type.
template <class T>
const std::string& type_display_name() {
    static const std::string name = demangle(typeid(T));
    return name;
}

}  // namespace sol::detail
