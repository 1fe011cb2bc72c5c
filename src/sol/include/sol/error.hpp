#pragma once

#include <stdexcept>
#include <string>

#include "sol/forward.hpp"

namespace sol {

namespace detail {
struct direct_error_tag {};
inline constexpr direct_error_tag direct_error{};
}  // namespace detail

// An error of the binding layer. Built from a text it carries the prefix "lua: error: ";
// built from a failed call result (or with `detail::direct_error`) it carries the text as is.
class error : public std::runtime_error {
public:
    error(const std::string& message) : std::runtime_error("lua: error: " + message) {}
    error(detail::direct_error_tag, const std::string& message) : std::runtime_error(message) {}
};

}  // namespace sol
