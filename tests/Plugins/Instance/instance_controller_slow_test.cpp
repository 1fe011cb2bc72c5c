#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "instance_controller_impl.h"
#include "instance_controller_test_support.h"
#include "qx/events.h"
#include "qx/system.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using namespace std::chrono_literals;
using test::ControllerTest;
using test::textAt;
using test::waitUntil;

// The automatic threads wait 5 s between attempts and passes.
constexpr auto kPeriod = 5s;
constexpr auto kPeriodTolerance = 5s;

constexpr const char* kFlagsWithoutAuto =
    R"("Solution": "sol", "DisplayName": "cam", "ReadOnly": false, "SystemInstance": false)";

class ControllerSlowTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        solution_ = addSolution("sol");
    }

    std::unique_ptr<InstanceControllerImpl> controllerWith(bool autoStart, bool autoRestart) {
        return fromMemory(std::string("{") + kFlagsWithoutAuto + R"(, "AutoStart": )" +
                          (autoStart ? "true" : "false") + R"(, "AutoRestart": )" +
                          (autoRestart ? "true" : "false") + "}");
    }

    std::shared_ptr<test::StubSolution> solution_;
};

TEST_F(ControllerSlowTest, AutoStartRetriesEveryPeriodUntilTheRuntimeRuns) {
    api::setRunning(false);
    const auto controller = controllerWith(true, false);
    ASSERT_TRUE(waitUntil([&] { return solution_->unlinks == 1; }));
    const auto firstFailure = std::chrono::steady_clock::now();
    // Each failed attempt loaded, linked and unloaded the instance again.
    EXPECT_EQ(solution_->links, 1);

    api::setRunning(true);
    ASSERT_TRUE(
        waitUntil([&] { return controller->isInstanceRunning(); }, kPeriod + kPeriodTolerance));
    EXPECT_GE(std::chrono::steady_clock::now() - firstFailure, kPeriod - 100ms);
    EXPECT_EQ(solution_->links, 2);
}

TEST_F(ControllerSlowTest, RestartThreadBringsBackAnInstanceStoppedMeanwhile) {
    const auto controller = controllerWith(false, true);
    ASSERT_TRUE(controller->startInstance());
    // Let the thread's first pass find the instance running.
    std::this_thread::sleep_for(200ms);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(controller->stopInstance(true));
    ASSERT_TRUE(
        waitUntil([&] { return controller->isInstanceRunning(); }, kPeriod + kPeriodTolerance));
    EXPECT_GE(std::chrono::steady_clock::now() - stopped, kPeriod - 1s);
    EXPECT_EQ(solution_->links, 2);
}

// An instance whose start always looks recent keeps "starting": after 30 s the restart thread
// warns and posts the diagnostics event.
TEST_F(ControllerSlowTest, InstanceThatKeepsStartingRaisesTheDiagnosticsEvent) {
    struct Received {
        std::mutex mutex;
        std::optional<pKValue> payload;
    };
    const auto received = std::make_shared<Received>();
    ASSERT_TRUE(api::events::bindEvent(
        [received](pKValue value, std::string) {
            std::lock_guard lock(received->mutex);
            if (!received->payload) {
                received->payload = std::make_shared<KValue>(value->deepCopy());
            }
        },
        "output", std::nullopt, "global"));

    const test::ScopedInstanceBehaviour fresh({.alwaysFreshStart = true});
    const auto begin = std::chrono::steady_clock::now();
    const auto controller = controllerWith(false, true);
    ASSERT_TRUE(controller->startInstance());
    const auto hasPayload = [&] {
        std::lock_guard lock(received->mutex);
        return received->payload.has_value();
    };
    ASSERT_TRUE(waitUntil(hasPayload, 30s + 2 * kPeriod + kPeriodTolerance));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 30s);
    EXPECT_TRUE(
        test::logCapture().contains(plog::warning, "Instance is still starting after 30 seconds."));

    std::lock_guard lock(received->mutex);
    const auto diagnostics = (*received->payload)->getChildIfSet("diagnostics");
    ASSERT_NE(diagnostics, nullptr);
    EXPECT_EQ(diagnostics->getMap()->size(), 4U);
    EXPECT_EQ(textAt(diagnostics, "instance_id"), controller->getInstanceId().toString());
    EXPECT_EQ(textAt(diagnostics, "severity"), "ERROR");
    EXPECT_EQ(textAt(diagnostics, "title"), "Problem starting stream");
    EXPECT_EQ(textAt(diagnostics, "body"),
              "AI solution keeps restarting. Check log for more details");
    (void)api::events::unbindEvents("output", std::nullopt, "global");
}

}  // namespace
}  // namespace tavrin::qx
