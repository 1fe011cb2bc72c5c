/*
 * Runs init handlers through LuaManager on states taken from real engines and checks their order,
 * their failures and what they install. The handler list outlives each test, so a test first puts
 * its tag into the state's testTag global, and its handlers compare that tag before they act. What
 * ran is collected in a shared Calls object that the handlers own together with the test. Each
 * test holds the state handle from acquireState while initHandlers and any Lua chunk work on the
 * state.
 */
#include "qx/iface/lua_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sol/sol.hpp>

#include "lua_test_support.h"
#include "qx/buffer_lua.h"

namespace tavrin::qx {
namespace {

using iface::LuaManager;

// The handler list is process-wide, so each test's handlers act only on states that carry the
// test's tag and leave every other state alone.
bool tagged(sol::state_view& lua, const std::string& tag) {
    // A state without a tag yields nil here, for which lua_tostring returns null, so it matches no
    // tag. The pop comes after the comparison because the string pointer is only sure to stay
    // valid while the value is on the stack, and it leaves the stack as it was found.
    lua_State* L = lua.lua_state();
    lua_getglobal(L, "testTag");
    const char* found = lua_tostring(L, -1);
    const bool match = found != nullptr && tag == found;
    lua_pop(L, 1);
    return match;
}

// Must run before initHandlers, since handlers look at the tag at the moment they are called; on
// an untagged state the recorders stay silent.
void setTag(sol::state_view& lua, const std::string& tag) {
    lua_pushstring(lua.lua_state(), tag.c_str());
    lua_setglobal(lua.lua_state(), "testTag");
}

// Collects which handlers ran and on which thread. One lock covers both vectors, so entry i of
// labels and entry i of threads belong to the same call.
class Calls {
public:
    void add(std::string label) {
        std::lock_guard lock(mutex_);
        labels_.push_back(std::move(label));
        threads_.push_back(std::this_thread::get_id());
    }
    // Returns a copy made under the lock, so a caller can compare or iterate it without holding
    // anything.
    std::vector<std::string> labels() const {
        std::lock_guard lock(mutex_);
        return labels_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> labels_;
    std::vector<std::thread::id> threads_;
};

// Handlers stay registered after their test, so they own whatever they use.
LuaManager::InitHandler recorder(std::shared_ptr<Calls> calls, std::string tag, std::string label) {
    return [calls, tag, label](sol::state_view& lua) {
        if (tagged(lua, tag)) {
            calls->add(label);
        }
        // Success is reported for foreign states too; a false here could make initHandlers fail in
        // unrelated tests that share the process.
        return true;
    };
}

TEST(LuaManagerTest, RunsHandlersInFirstRegistrationOrderOnTheCallingThread) {
    auto calls = std::make_shared<Calls>();
    ASSERT_TRUE(LuaManager::registerInitHandler("order.a", recorder(calls, "order", "a")));
    ASSERT_TRUE(LuaManager::registerInitHandler("order.b", recorder(calls, "order", "b")));
    ASSERT_TRUE(LuaManager::registerInitHandler("order.c", recorder(calls, "order", "c")));
    // Registering a known name replaces the handler but keeps its first place: a, b, c and then a
    // again runs as "a again", b, c.
    ASSERT_TRUE(LuaManager::registerInitHandler("order.a", recorder(calls, "order", "a again")));

    auto engine = test::makeEngine("script.lua");
    auto state = engine->acquireState();
    setTag(*state, "order");
    EXPECT_TRUE(LuaManager::initHandlers(*state));

    EXPECT_EQ(calls->labels(), (std::vector<std::string>{"a again", "b", "c"}));
    for (auto id : calls->threads()) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
}

// Each call spoils just one argument, so an empty name and a null handler are each shown to be
// refused on their own.
TEST(LuaManagerTest, RefusesAnEmptyNameOrHandler) {
    auto calls = std::make_shared<Calls>();
    EXPECT_EQ(LuaManager::registerInitHandler("", recorder(calls, "refused", "x")).error(),
              QXErrc::InvalidArgument);
    EXPECT_EQ(LuaManager::registerInitHandler("refused", nullptr).error(), QXErrc::InvalidArgument);
}

// Covers a C++ exception and a Lua error raised inside a handler. In both cases the handlers
// registered later still run, and the failure shows up only in the overall result and in the log.
TEST(LuaManagerTest, FailingHandlerIsLoggedAndTheOthersStillRun) {
    struct Case {
        const char* tag;
        std::function<void(sol::state_view&)> fail;
        const char* logged;
    };
    const Case cases[] = {
        {"throws", [](sol::state_view&) { throw std::runtime_error("handler broke"); },
         "handler broke"},
        {"raises", [](sol::state_view& lua) { luaL_error(lua.lua_state(), "raised in handler"); },
         "raised in handler"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        auto calls = std::make_shared<Calls>();
        const std::string tag = c.tag;
        // The tag goes into the name because the list keeps handlers from the earlier case; a
        // shared name would replace that case's handler. The failing action is copied into the
        // lambda, which stays registered after the cases array is gone.
        ASSERT_TRUE(LuaManager::registerInitHandler(tag + ".failing",
                                                    [tag, fail = c.fail](sol::state_view& lua) {
                                                        if (tagged(lua, tag)) {
                                                            fail(lua);
                                                        }
                                                        return true;
                                                    }));
        ASSERT_TRUE(LuaManager::registerInitHandler(tag + ".after", recorder(calls, tag, "after")));

        auto engine = test::makeEngine("script.lua");
        auto state = engine->acquireState();
        setTag(*state, tag);
        // Clearing just before the run means a match below can only come from this pass.
        test::coreLog().clear();
        auto result = LuaManager::initHandlers(*state);

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), QXErrc::OperationFailed);
        EXPECT_EQ(calls->labels(), std::vector<std::string>{"after"});
        EXPECT_TRUE(test::coreLog().contains(plog::error, {tag + ".failing", c.logged}));
        // The state must still work after the failure, a raised Lua error included. The call
        // enters a state this thread already holds through its handle.
        EXPECT_TRUE(engine->callFunction({}, "bump", true, "Global", "", 0));
    }
}

// A handler added during a pass waits for the next one. Pass one runs outer, which registers
// inner; pass two runs outer, which registers inner again under the same name, and then inner
// once. That gives outer, outer, inner.
TEST(LuaManagerTest, HandlerMayRegisterAnotherWhileHandlersRun) {
    auto calls = std::make_shared<Calls>();
    ASSERT_TRUE(LuaManager::registerInitHandler("nested.outer", [calls](sol::state_view& lua) {
        if (tagged(lua, "nested")) {
            calls->add("outer");
            LuaManager::registerInitHandler("nested.inner", recorder(calls, "nested", "inner"));
        }
        return true;
    }));
    auto engine = test::makeEngine("script.lua");
    auto state = engine->acquireState();
    setTag(*state, "nested");

    EXPECT_TRUE(LuaManager::initHandlers(*state));
    EXPECT_TRUE(LuaManager::initHandlers(*state));
    EXPECT_EQ(calls->labels(), (std::vector<std::string>{"outer", "outer", "inner"}));
}

TEST(LuaManagerTest, CoreBufferHandlerGivesScriptsTheBufferMethods) {
    auto engine = test::makeEngine("script.lua");
    auto state = engine->acquireState();
    // The handlers run before the chunk because they give this state the buffer methods it calls.
    ASSERT_TRUE(LuaManager::initHandlers(*state));
    // The handlers have already set this state up, so a second direct attempt reports false.
    EXPECT_FALSE(BufferLua::luaInit(*state));

    (*state)["valid"] =
        BufferLua(api::buffer::createBuffer(4, 2, BufferDataType::Float32, "depth"));
    (*state)["invalid"] = BufferLua(nullptr);
    // The pcall turns each error into a value, so one chunk can check all four getters on the
    // invalid buffer; isValid is the one method that answers there without raising. The method
    // name is the assert message, so a failure says which getter misbehaved.
    EXPECT_EQ(test::runLua(state->lua_state(), R"(
        assert(valid:isValid())
        assert(valid:getWidth() == 4 and valid:getHeight() == 2)
        assert(valid:getDataType() == 5 and valid:getName() == "depth")
        assert(not invalid:isValid())
        for _, method in ipairs({"getWidth", "getHeight", "getDataType", "getName"}) do
            local ok, message = pcall(function() return invalid[method](invalid) end)
            assert(not ok and message:find("buffer is not valid"), method)
        end
    )"),
              "");
}

}  // namespace
}  // namespace tavrin::qx
