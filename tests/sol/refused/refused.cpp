// Compiled once per case by the SolRefuses tests; every case but the first must fail.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sol/sol.hpp>

namespace {

// Nothing calls this function; compiling its body is the whole test. Case 0 pushes a supported
// type, which shows that the includes and setup compile and that a failure elsewhere comes from
// the refused type.
[[maybe_unused]] void pushOne(lua_State* L) {
#if defined(QX_REFUSED_0)
    sol::stack::push(L, std::string("text"));
#elif defined(QX_REFUSED_vector)
    sol::stack::push(L, std::vector<int>{1, 2});
#elif defined(QX_REFUSED_map)
    sol::make_object(L, std::map<std::string, int>{});
#elif defined(QX_REFUSED_pointer_to_vector)
    std::vector<int> values;
    sol::stack::push(L, &values);
#elif defined(QX_REFUSED_optional)
    sol::state_view lua(L);
    lua["value"] = std::optional<int>(1);
#elif defined(QX_REFUSED_pair)
    sol::state_view lua(L);
    lua["make"] = [] { return std::pair<int, int>(1, 2); };
#elif defined(QX_REFUSED_argument)
    sol::state_view lua(L);
    // Here the container is a parameter, so reading from Lua is tested, not pushing.
    lua["take"] = [](const std::vector<int>& values) { return values.size(); };
#endif
}

}  // namespace
