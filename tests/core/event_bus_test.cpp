#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <plog/Appenders/IAppender.h>
#include <plog/Record.h>

#include "qx/events.h"
#include "qx/log.h"

namespace tavrin::qx {
namespace {

namespace bus = api::events;
using Text = std::optional<std::string>;
using Id = std::optional<Uuid>;

struct Fields {
    Text channel;
    Id instanceId;
    Text topic;
};

pKValue number(std::int64_t value) {
    return std::make_shared<KValue>(value);
}

// Records what reaches a callback; read it after bus::drain().
class Recorder {
public:
    struct Delivery {
        pKValue value;
        std::string text;
        std::thread::id thread;
    };

    bus::EventCallback callback() {
        return [this](pKValue value, std::string text) {
            std::lock_guard lock(mutex_);
            deliveries_.push_back({std::move(value), std::move(text), std::this_thread::get_id()});
        };
    }
    std::vector<Delivery> deliveries() {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }
    std::size_t count() { return deliveries().size(); }

private:
    std::mutex mutex_;
    std::vector<Delivery> deliveries_;
};

// Keeps the error records of the core's logger; attached once, for the whole program.
class ErrorLog : public plog::IAppender {
public:
    static ErrorLog& attached() {
        static ErrorLog log;
        static const bool once = (api::log::init(plog::verbose, &log), true);
        (void)once;
        return log;
    }

    void write(const plog::Record& record) override {
        if (record.getSeverity() == plog::error) {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(record.getMessage());
        }
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

expected<void> bind(bus::EventCallback callback, const Fields& fields) {
    return bus::bindEvent(std::move(callback), fields.channel, fields.instanceId, fields.topic);
}

expected<void> post(pKValue value, const Fields& fields) {
    return bus::postEvent(std::move(value), fields.channel, fields.instanceId, fields.topic);
}

class EventBusTest : public ::testing::Test {
protected:
    void TearDown() override {
        ASSERT_TRUE(bus::unbindEvents(std::nullopt, std::nullopt, std::nullopt));
        ASSERT_TRUE(bus::drain());
    }

    const Uuid a_ = Uuid::randomUuid();
    const Uuid b_ = Uuid::randomUuid();
};

TEST_F(EventBusTest, ABindingMatchesWhenEachOfItsFieldsIsAbsentOrEqual) {
    struct Case {
        const char* name;
        Fields binding;
        Fields event;
        bool delivered;
    };
    const Case cases[] = {
        {"wildcard, full event", {}, {"ch", a_, "t"}, true},
        {"wildcard, empty event", {}, {}, true},
        {"empty channel, same", {"", {}, {}}, {"", a_, "t"}, true},
        {"empty channel, event without one", {"", {}, {}}, {{}, a_, "t"}, false},
        {"empty channel, other channel", {"", {}, {}}, {"output", a_, "t"}, false},
        {"id, same", {{}, a_, {}}, {"ch", a_, "t"}, true},
        {"id, other id", {{}, a_, {}}, {"ch", b_, "t"}, false},
        {"id, event without one", {{}, a_, {}}, {"ch", {}, "t"}, false},
        {"topic, same", {{}, {}, "t"}, {{}, {}, "t"}, true},
        {"topic, differs in case", {{}, {}, "t"}, {{}, {}, "T"}, false},
        {"all fields, same", {"", a_, "t"}, {"", a_, "t"}, true},
        {"all fields, other topic", {"", a_, "t"}, {"", a_, "u"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        ASSERT_TRUE(bind(recorder.callback(), c.binding));
        ASSERT_TRUE(post(number(7), c.event));
        ASSERT_TRUE(bus::drain());
        ASSERT_TRUE(bus::unbindEvents(std::nullopt, std::nullopt, std::nullopt));

        const auto deliveries = recorder.deliveries();
        ASSERT_EQ(deliveries.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(deliveries[0].text, c.event.topic.value_or(""));
            EXPECT_EQ(deliveries[0].value->getValue<std::int64_t>().value(), 7);
        }
    }
}

TEST_F(EventBusTest, UnbindEventsRemovesTheBindingsItsFilterMatches) {
    const Fields bindings[] = {{}, {"", a_, "t"}, {"", b_, "t"}, {"x", a_, {}}};
    struct Case {
        const char* name;
        Fields filter;
        std::set<int> removed;
    };
    const Case cases[] = {
        {"by instance", {{}, a_, {}}, {1, 3}},  {"by empty channel", {"", {}, {}}, {1, 2}},
        {"by topic", {{}, {}, "t"}, {1, 2}},    {"everything", {}, {0, 1, 2, 3}},
        {"nothing matches", {"", a_, "u"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorders[std::size(bindings)];
        for (std::size_t i = 0; i < std::size(bindings); ++i) {
            ASSERT_TRUE(bind(recorders[i].callback(), bindings[i]));
        }
        ASSERT_TRUE(bus::unbindEvents(c.filter.channel, c.filter.instanceId, c.filter.topic));
        // Each of bindings 1 to 3 is matched by one event; binding 0 by all three.
        for (std::size_t i = 1; i < std::size(bindings); ++i) {
            ASSERT_TRUE(post(number(0), bindings[i]));
        }
        ASSERT_TRUE(bus::drain());
        ASSERT_TRUE(bus::unbindEvents(std::nullopt, std::nullopt, std::nullopt));

        for (int i = 0; i < static_cast<int>(std::size(bindings)); ++i) {
            const std::size_t expected = c.removed.count(i) ? 0 : (i == 0 ? 3 : 1);
            EXPECT_EQ(recorders[i].count(), expected) << "binding " << i;
        }
    }
}

TEST_F(EventBusTest, EventsAreDeliveredInOrderOnTheBusThreadNeverOnThePoster) {
    Recorder recorder;
    expected<void> drainInside;
    ASSERT_TRUE(bus::bindEvent(recorder.callback(), std::nullopt, a_, std::nullopt));
    ASSERT_TRUE(bus::bindEvent([&drainInside](pKValue, std::string) { drainInside = bus::drain(); },
                               std::nullopt, a_, std::nullopt));

    std::thread::id otherPoster;
    ASSERT_TRUE(post(number(1), {{}, a_, {}}));
    std::thread([&] {
        otherPoster = std::this_thread::get_id();
        EXPECT_TRUE(post(number(2), {{}, a_, {}}));
    }).join();
    ASSERT_TRUE(post(nullptr, {{}, a_, {}}));
    ASSERT_TRUE(bus::drain());

    const auto deliveries = recorder.deliveries();
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].value->getValue<std::int64_t>().value(), 1);
    EXPECT_EQ(deliveries[1].value->getValue<std::int64_t>().value(), 2);
    EXPECT_EQ(deliveries[2].value, nullptr) << "an empty value is delivered as posted";
    for (const auto& delivery : deliveries) {
        EXPECT_NE(delivery.thread, std::this_thread::get_id());
        EXPECT_NE(delivery.thread, otherPoster);
        EXPECT_EQ(delivery.thread, deliveries[0].thread);
    }
    EXPECT_EQ(drainInside.error(), QXErrc::InvalidArgument) << "the bus cannot wait for itself";
}

TEST_F(EventBusTest, AfterUnbindEventsNoFurtherDeliveryReachesTheCallback) {
    std::latch running{1}, release{1};
    std::atomic<int> blockingCalls{0}, laterCalls{0};
    ASSERT_TRUE(bus::bindEvent(
        [&](pKValue, std::string) {
            if (++blockingCalls == 1) {
                running.count_down();
                release.wait();
            }
        },
        std::nullopt, a_, std::nullopt));
    // Bound second, so for each event it runs after the blocking callback: the test removes it
    // while the first event's delivery is still under way.
    ASSERT_TRUE(bus::bindEvent([&](pKValue, std::string) { ++laterCalls; }, "late", std::nullopt,
                               std::nullopt));

    ASSERT_TRUE(post(number(1), {"late", a_, {}}));
    ASSERT_TRUE(post(number(2), {"late", a_, {}}));
    running.wait();
    // Returns while a delivery to a removed callback is still running.
    ASSERT_TRUE(bus::unbindEvents(std::nullopt, a_, std::nullopt));
    ASSERT_TRUE(bus::unbindEvents("late", std::nullopt, std::nullopt));
    release.count_down();
    ASSERT_TRUE(bus::drain());

    EXPECT_EQ(blockingCalls, 1);
    EXPECT_EQ(laterCalls, 0);
}

TEST_F(EventBusTest, UnbindingFromInsideADeliveryStopsTheRestOfIt) {
    std::atomic<int> secondCalls{0};
    ASSERT_TRUE(bus::bindEvent(
        [this](pKValue, std::string) {
            EXPECT_TRUE(bus::unbindEvents(std::nullopt, b_, std::nullopt));
        },
        std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(bus::bindEvent([&](pKValue, std::string) { ++secondCalls; }, std::nullopt, b_,
                               std::nullopt));

    ASSERT_TRUE(post(number(1), {{}, b_, {}}));
    ASSERT_TRUE(bus::drain());
    EXPECT_EQ(secondCalls, 0);
}

// Events queued while the bus was busy are delivered together; a binding changed by the
// delivery of one of them applies to those behind it.
TEST_F(EventBusTest, BindingsChangedByADeliveryApplyToTheEventsQueuedBehindIt) {
    std::latch holding{1}, release{1};
    ASSERT_TRUE(bus::bindEvent(
        [&](pKValue, std::string) {
            holding.count_down();
            release.wait();
        },
        std::nullopt, b_, std::nullopt));
    Recorder removed, added;
    std::atomic<int> changerCalls{0};
    ASSERT_TRUE(bind(removed.callback(), {"c", a_, {}}));
    ASSERT_TRUE(bus::bindEvent(
        [&](pKValue, std::string) {
            if (++changerCalls == 1) {
                EXPECT_TRUE(bus::unbindEvents("c", std::nullopt, std::nullopt));
                EXPECT_TRUE(bind(added.callback(), {{}, a_, {}}));
            }
        },
        std::nullopt, a_, std::nullopt));

    ASSERT_TRUE(post(nullptr, {{}, b_, {}}));
    holding.wait();
    ASSERT_TRUE(post(number(1), {"c", a_, {}}));
    ASSERT_TRUE(post(number(2), {"c", a_, {}}));
    release.count_down();
    ASSERT_TRUE(bus::drain());

    EXPECT_EQ(changerCalls, 2);
    const auto before = removed.deliveries();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].value->getValue<std::int64_t>().value(), 1);
    const auto after = added.deliveries();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].value->getValue<std::int64_t>().value(), 2);
}

TEST_F(EventBusTest, AThrowingCallbackIsLoggedAndLaterDeliveriesGoOn) {
    ErrorLog& log = ErrorLog::attached();
    const std::size_t logged = log.messages().size();
    Recorder recorder;
    std::atomic<int> throws{0};
    ASSERT_TRUE(bus::bindEvent(
        [&](pKValue, std::string) {
            ++throws;
            throw std::runtime_error("callback failed");
        },
        std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(bus::bindEvent(
        [&](pKValue, std::string) {
            ++throws;
            throw 42;
        },
        std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(bus::bindEvent(recorder.callback(), std::nullopt, std::nullopt, std::nullopt));

    ASSERT_TRUE(post(number(1), {}));
    ASSERT_TRUE(post(number(2), {}));
    ASSERT_TRUE(bus::drain());

    EXPECT_EQ(throws, 4);
    EXPECT_EQ(recorder.count(), 2u);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), logged + 4);
    EXPECT_NE(messages[logged].find("callback failed"), std::string::npos) << messages[logged];
}

TEST_F(EventBusTest, AnEmptyCallbackIsRefused) {
    EXPECT_EQ(bus::bindEvent({}, std::nullopt, std::nullopt, std::nullopt).error(),
              QXErrc::InvalidArgument);
}

TEST_F(EventBusTest, ShutdownDropsBindingsAndRefusesLaterWork) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto alive = std::make_shared<int>(0);
            std::weak_ptr<int> watched = alive;
            (void)bus::bindEvent([alive](pKValue, std::string) {}, std::nullopt, std::nullopt,
                                 std::nullopt);
            alive.reset();
            (void)bus::postEvent(nullptr, std::nullopt, std::nullopt, std::nullopt);
            const bool stopped =
                bus::shutdown().has_value() && watched.expired() &&
                bus::postEvent(nullptr, std::nullopt, std::nullopt, std::nullopt).error() ==
                    QXErrc::RuntimeNotRunning &&
                bus::bindEvent([](pKValue, std::string) {}, std::nullopt, std::nullopt,
                               std::nullopt)
                        .error() == QXErrc::RuntimeNotRunning;
            std::exit(stopped ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavrin::qx
