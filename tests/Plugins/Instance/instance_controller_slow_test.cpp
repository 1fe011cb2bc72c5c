#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

constexpr auto kPeriod = test::kAutoPeriod;
constexpr auto kPeriodTolerance = 5s;
// The threads measure their periods on the wall clock, the tests on the steady clock.
constexpr auto kClockSlack = 20ms;

class ControllerSlowTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        solution_ = addSolution("sol");
    }

    std::unique_ptr<InstanceControllerImpl> controllerWith(bool autoStart, bool autoRestart) {
        return fromMemory(test::autoConfigJson(autoStart, autoRestart));
    }

    std::shared_ptr<test::RecordingSolution> solution_;
};

TEST_F(ControllerSlowTest, AutoStartRetriesEveryPeriodUntilTheRuntimeRuns) {
    api::setRunning(false);
    const auto controller = controllerWith(true, false);
    ASSERT_TRUE(waitUntil([&] { return solution_->unlinks == 1; }, kPeriod));
    // Each failed attempt loaded, linked and unloaded the instance again.
    EXPECT_EQ(solution_->links, 1);

    api::setRunning(true);
    ASSERT_TRUE(
        waitUntil([&] { return controller->isInstanceRunning(); }, kPeriod + kPeriodTolerance));
    // The period is measured from the end of the failed attempt, which came after its link.
    const auto times = solution_->linkTimes();
    ASSERT_EQ(times.size(), 2U);
    EXPECT_GE(times[1] - times[0], kPeriod - kClockSlack);
}

TEST_F(ControllerSlowTest, RestartThreadBringsBackAnInstanceStoppedMeanwhile) {
    const auto controller = controllerWith(false, false);
    ASSERT_TRUE(controller->startInstance());
    ASSERT_TRUE(controller->getInstance().value().lock()->setPause(true));
    // The first pass comes at once and replaces the paused instance, which shows when it ran.
    ASSERT_TRUE(controller->setAutoRestart(true));
    ASSERT_TRUE(waitUntil([&] { return solution_->links == 2 && controller->isInstanceRunning(); },
                          kPeriod));

    ASSERT_TRUE(controller->stopInstance(true));
    ASSERT_TRUE(waitUntil([&] { return solution_->links == 3 && controller->isInstanceRunning(); },
                          kPeriod + kPeriodTolerance));
    // Brought back by the next pass, not at once.
    const auto times = solution_->linkTimes();
    ASSERT_EQ(times.size(), 3U);
    EXPECT_GE(times[2] - times[1], kPeriod - kClockSlack);
}

// The diagnostics events of every instance, in the order they came.
class ReceivedEvents {
public:
    void add(const pKValue& payload) {
        std::lock_guard lock(mutex_);
        payloads_.push_back(std::make_shared<KValue>(payload->deepCopy()));
    }
    // The first payload whose "diagnostics" name the instance, or null.
    pKValue firstFor(const Uuid& instanceId) const {
        std::lock_guard lock(mutex_);
        for (const auto& payload : payloads_) {
            if (textAt(payload->getChildIfSet("diagnostics"), "instance_id") ==
                instanceId.toString()) {
                return payload;
            }
        }
        return nullptr;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return payloads_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<pKValue> payloads_;
};

// An instance whose start always looks recent keeps "starting": after 30 s the restart thread
// warns and posts the diagnostics event. One that has run for more than 9 s, and a controller
// with nothing loaded, never post it.
TEST_F(ControllerSlowTest, InstanceThatKeepsStartingRaisesTheDiagnosticsEvent) {
    const auto received = std::make_shared<ReceivedEvents>();
    ASSERT_TRUE(
        api::events::bindEvent([received](pKValue value, std::string) { received->add(value); },
                               "output", std::nullopt, "global"));

    // These two begin first, so that each of their passes comes before the matching pass of
    // the instance that keeps starting.
    const auto settled = controllerWith(false, true);
    ASSERT_TRUE(settled->startInstance());
    const auto empty = controllerWith(false, true);
    std::this_thread::sleep_for(1s);

    const test::ScopedInstanceBehaviour fresh({.alwaysFreshStart = true});
    const auto begin = std::chrono::steady_clock::now();
    const auto controller = controllerWith(false, true);
    ASSERT_TRUE(controller->startInstance());
    const Uuid id = controller->getInstanceId();
    // The thread posts at the first pass at which more than 30 whole seconds have passed since
    // its reference time. With both times cut to whole seconds that is up to 31 s, and the pass
    // that sees it comes up to one period later.
    constexpr auto kLatestEvent = 31s + kPeriod;
    ASSERT_TRUE(waitUntil([&] { return received->firstFor(id) != nullptr; },
                          kLatestEvent + kPeriodTolerance));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 30s);
    EXPECT_TRUE(
        test::logCapture().contains(plog::warning, "Instance is still starting after 30 seconds."));
    EXPECT_EQ(received->count(), 1U);

    const auto diagnostics = received->firstFor(id)->getChildIfSet("diagnostics");
    ASSERT_NE(diagnostics, nullptr);
    EXPECT_EQ(diagnostics->getMap()->size(), 4U);
    EXPECT_EQ(textAt(diagnostics, "instance_id"), id.toString());
    EXPECT_EQ(textAt(diagnostics, "severity"), "ERROR");
    EXPECT_EQ(textAt(diagnostics, "title"), "Problem starting stream");
    EXPECT_EQ(textAt(diagnostics, "body"),
              "AI solution keeps restarting. Check log for more details");
    (void)api::events::unbindEvents("output", std::nullopt, "global");
}

}  // namespace
}  // namespace tavrin::qx
