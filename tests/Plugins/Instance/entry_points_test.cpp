/*
 * Checks the plug-in's process-wide entry points, logInit and registerHandler, from a state in
 * which neither has run. Each case body executes in a child process started by EXPECT_EXIT,
 * gathers its checks in a bool and turns that into the exit code, since a failed gtest assertion
 * in the child would not be recorded by the parent. Logging cases compare the complete list of
 * captured messages, so an extra record fails them as surely as a lost one.
 */
#include <gtest/gtest.h>
#include <plog/Log.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sol/sol.hpp>

#include "instance_controller_impl.h"
#include "instance_impl.h"
#include "lua_workers_impl.h"
#include "qx/factory.h"
#include "qx/iface/lua_manager.h"
#include "solution_impl.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

// Keeps only the messages; static in each case so that it outlives the logger.
class MessageAppender : public plog::IAppender {
public:
    // The text is copied, as the record is only lent for the duration of the call.
    void write(const plog::Record& record) override { messages.emplace_back(record.getMessage()); }
    std::vector<std::string> messages;
};

// std::exit destroys static objects but not automatic ones, so the cases close the scope of their
// instances before calling this.
void exitWith(bool ok) {
    std::exit(ok ? 0 : 1);
}

// An instance that writes one error record, and one debug record when paused.
void logErrorAndDebug(InstanceImpl& instance) {
    // No case here calls initialize() on the instance, so the load is expected to log kError.
    instance.loadLuaScript("unused.lua");
    // The debug record reveals the severity in force: a logger admitting more than errors would
    // capture it next to kError. Toggling means that a second call on the same instance resumes
    // it.
    instance.setPause(!instance.isPaused());
}

const std::string kError = "LuaWorkers not initialized";

// The plug-in's logger and registrations last for the whole process, so each case runs in a
// process of its own and reports through its exit code.
class OwnProcess : public ::testing::Test {
protected:
    // In this style the child runs the test binary again for the one case, instead of carrying on
    // from a fork of a process that may already have threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The first round must find no logger, and the appender must still be empty right after logInit,
// which shows that early records are not held back and replayed. Only the second round may then
// yield a single kError.
TEST_F(OwnProcess, RecordsBeforeTheFirstLogInitAreLost) {
    EXPECT_EXIT(
        {
            static MessageAppender appender;
            bool ok = true;
            {
                auto instance = test::makeInstance("early");
                logErrorAndDebug(*instance);
                ok = plog::get() == nullptr;
                logInit(plog::error, &appender);
                ok = ok && appender.messages.empty();
                logErrorAndDebug(*instance);
            }
            exitWith(ok && appender.messages == std::vector<std::string>{kError});
        },
        ::testing::ExitedWithCode(0), "");
}

// The appender named first is passed twice and so receives the one error twice, while second
// receives it once. No debug record may appear in either, although the later calls ask for
// verbose: the severity of the first call stays.
TEST_F(OwnProcess, SecondLogInitKeepsTheSeverityAndAddsItsAppender) {
    EXPECT_EXIT(
        {
            static MessageAppender first;
            static MessageAppender second;
            logInit(plog::error, &first);
            logInit(plog::verbose, &first);
            logInit(plog::verbose, &second);
            {
                auto instance = test::makeInstance("twice");
                logErrorAndDebug(*instance);
            }
            exitWith(first.messages == std::vector<std::string>{kError, kError} &&
                     second.messages == std::vector<std::string>{kError});
        },
        ::testing::ExitedWithCode(0), "");
}

// The null call still creates the logger at error severity. The appender added afterwards receives
// records, but its verbose request does not let the debug record through.
TEST_F(OwnProcess, LogInitWithoutAppenderFixesTheSeverity) {
    EXPECT_EXIT(
        {
            static MessageAppender appender;
            logInit(plog::error, nullptr);
            logInit(plog::verbose, &appender);
            {
                auto instance = test::makeInstance("null");
                logErrorAndDebug(*instance);
            }
            exitWith(appender.messages == std::vector<std::string>{kError});
        },
        ::testing::ExitedWithCode(0), "");
}

// The same create call must fail before registerHandler() and succeed after it. The casts to the
// Impl classes check that the objects come from this plug-in and not from some other creator.
TEST_F(OwnProcess, FactoriesReachThePluginAfterRegistration) {
    using InstanceFactory = api::factory::Factory<iface::Instance, const Uuid&, const std::string&,
                                                  const std::shared_ptr<iface::KVDict>&>;
    using LuaWorkersFactory =
        api::factory::Factory<iface::LuaWorkers, const std::weak_ptr<iface::Instance>&>;
    using ControllerFactory = api::factory::Factory<iface::InstanceController>;
    using SolutionFactory = api::factory::Factory<iface::Solution, const std::string&>;
    // The chained && stops at a failed create, so an empty result is not dereferenced; for the
    // same reason value_or(nullptr) hands the workers factory an empty pointer if no instance was
    // made. The inner scopes destroy the objects and the Lua state before the process exits.
    EXPECT_EXIT(
        {
            const Uuid id = Uuid::randomUuid();
            const std::shared_ptr<iface::KVDict> noTree;
            bool ok = !InstanceFactory::create("DEFAULT", id, "cam", noTree);

            registerHandler();
            {
                auto instance = InstanceFactory::create("DEFAULT", id, "cam", noTree);
                ok = ok && instance && dynamic_cast<InstanceImpl*>(instance->get()) != nullptr &&
                     (*instance)->getInstanceId() == id && (*instance)->getName() == "cam";
                auto workers = LuaWorkersFactory::create("DEFAULT", instance.value_or(nullptr));
                ok = ok && workers && dynamic_cast<LuaWorkersImpl*>(workers->get()) != nullptr;
                auto controller = ControllerFactory::create("DEFAULT");
                ok = ok && controller &&
                     dynamic_cast<InstanceControllerImpl*>(controller->get()) != nullptr;
                auto solution = SolutionFactory::create("DEFAULT", "no-such-folder");
                ok = ok && solution && dynamic_cast<SolutionImpl*>(solution->get()) != nullptr;
            }
            {
                sol::state lua;
                iface::LuaManager::initHandlers(sol::state_view(lua));
                ok = ok && lua["instance"] != sol::lua_nil && lua["solution"] != sol::lua_nil;
            }
            exitWith(ok);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin::qx
