#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "instance_lua_harness.h"

namespace tavrin::qx {
namespace {

// Every function that a prepared state offers on the usertypes, as "usertype:name", read from
// the state itself so that a newly registered function cannot be missed. The subset's usertype
// tables hold their functions as raw fields (sol2's hold none, and neither allows pairs).
std::vector<std::string> registeredFunctions(test::ScriptState& state) {
    const test::ChunkResult listed = state.run(R"(
        local names = {}
        for _, usertype in ipairs({ "instance", "solution", "BufferLua" }) do
            for name, value in next, _G[usertype] do
                if type(value) == "function" and not name:match("^__") then
                    names[#names + 1] = usertype .. ":" .. name
                end
            end
        end
        table.sort(names)
        return table.concat(names, " ")
    )");
    EXPECT_TRUE(listed.ok) << listed.error;
    std::vector<std::string> names;
    std::istringstream words(listed.value.getValue<std::string>().value_or(""));
    for (std::string name; words >> name;) {
        names.push_back(name);
    }
    return names;
}

std::string scriptingReference() {
    std::ifstream file(QX_SCRIPTING_REFERENCE);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// An entry is headed by the call as a script writes it: "`instance:getName(" for a method,
// "`instance.get(" for a function of the table.
bool hasEntry(const std::string& reference, const std::string& function) {
    const std::size_t colon = function.find(':');
    const std::string dotted = function.substr(0, colon) + "." + function.substr(colon + 1);
    return reference.find("`" + function + "(") != std::string::npos ||
           reference.find("`" + dotted + "(") != std::string::npos;
}

TEST(ScriptingReference, HasAnEntryForEveryFunctionScriptsAreGiven) {
#ifndef QX_SOL2_SUBSET
    GTEST_SKIP() << "sol2's usertype tables do not list their functions";
#endif
    test::ScriptState state;
    const std::vector<std::string> functions = registeredFunctions(state);
    ASSERT_FALSE(functions.empty());
    const std::string reference = scriptingReference();
    ASSERT_FALSE(reference.empty()) << "cannot read " << QX_SCRIPTING_REFERENCE;
    for (const std::string& function : functions) {
        EXPECT_TRUE(hasEntry(reference, function)) << function << " is missing from the reference";
    }
}

}  // namespace
}  // namespace tavrin::qx
