#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qx/kvalue.h"
#include "test_support.h"
#include "ui_callback_impl.h"

namespace tavrin::qx {
namespace {

using test::logCapture;

// A handler that answers with its own tag, so a test can tell which handler it holds.
module::uiHandler answering(std::int64_t tag) {
    return [tag](const std::string&, const pKValue&) { return std::make_shared<KValue>(tag); };
}

std::int64_t tagOf(const module::uiHandler& handler) {
    const pKValue answer = handler("event", std::make_shared<KValue>());
    return answer->getValueOr<std::int64_t>(-1);
}

std::vector<std::string> namesOf(const std::map<std::string, module::uiHandler>& handlers) {
    std::vector<std::string> names;
    for (const auto& [name, handler] : handlers) {
        names.push_back(name);
    }
    return names;
}

class UiCallbackTest : public ::testing::Test {
protected:
    void SetUp() override { logCapture().clear(); }

    UiCallbackImpl registry;
};

TEST_F(UiCallbackTest, ListsAnEventsHandlersInNameOrder) {
    registry.registerHandler("e", "b", answering(2));
    registry.registerHandler("e", "a", answering(1));

    EXPECT_TRUE(registry.hasEventHandlers("e"));
    const auto handlers = registry.getEventHandlers("e");
    EXPECT_EQ(namesOf(handlers), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(tagOf(handlers.at("a")), 1);
    EXPECT_EQ(tagOf(handlers.at("b")), 2);
    EXPECT_TRUE(logCapture().contains(plog::verbose, "Registering UI handler a for event e"));
    EXPECT_TRUE(logCapture().contains(plog::verbose, "Registering UI handler b for event e"));
}

TEST_F(UiCallbackTest, ATakenNameKeepsTheFirstHandler) {
    registry.registerHandler("e", "a", answering(1));
    registry.registerHandler("e", "a", answering(2));

    EXPECT_EQ(tagOf(registry.getEventHandlerByName("e", "a").value()), 1);
    EXPECT_EQ(registry.getEventHandlers("e").size(), 1U);
    EXPECT_EQ(logCapture().count(plog::warning, "UI handler a already registered for event e"), 1U);
    EXPECT_EQ(logCapture().count(plog::verbose, "Registering UI handler a for event e"), 1U);
}

TEST_F(UiCallbackTest, OneNameUnderTwoEventsGivesTwoHandlers) {
    registry.registerHandler("e1", "a", answering(1));
    registry.registerHandler("e2", "a", answering(2));
    registry.unregisterHandler("e1", "a");

    EXPECT_FALSE(registry.hasEventHandlers("e1"));
    EXPECT_EQ(tagOf(registry.getEventHandlerByName("e2", "a").value()), 2);
}

TEST_F(UiCallbackTest, AnEventGoesWithItsLastHandler) {
    registry.registerHandler("e", "a", answering(1));
    registry.registerHandler("e", "b", answering(2));

    registry.unregisterHandler("e", "a");
    EXPECT_TRUE(registry.hasEventHandlers("e"));
    EXPECT_EQ(namesOf(registry.getEventHandlers("e")), (std::vector<std::string>{"b"}));

    registry.unregisterHandler("e", "b");
    EXPECT_FALSE(registry.hasEventHandlers("e"));
    EXPECT_TRUE(registry.getEventHandlers("e").empty());
    EXPECT_EQ(registry.getEventHandlerByName("e", "b").error(),
              make_error_code(QXErrc::InvalidArgument));
    EXPECT_TRUE(logCapture().contains(plog::verbose, "Unregistering UI handler b for event e"));
}

TEST_F(UiCallbackTest, UnregisteringWhatIsNotThereChangesNothing) {
    struct Case {
        const char* event;
        const char* name;
        plog::Severity severity;
        const char* line;
    };
    const Case cases[] = {
        {"e", "c", plog::verbose, "Unregistering UI handler c for event e"},
        {"other", "a", plog::warning, "UI handler a not registered for event other"},
    };
    registry.registerHandler("e", "a", answering(1));
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.line);
        logCapture().clear();

        registry.unregisterHandler(testCase.event, testCase.name);

        const auto entries = logCapture().entries();
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].severity, testCase.severity);
        EXPECT_EQ(entries[0].message, testCase.line);
        EXPECT_EQ(namesOf(registry.getEventHandlers("e")), (std::vector<std::string>{"a"}));
        EXPECT_FALSE(registry.hasEventHandlers("other"));
    }
}

TEST_F(UiCallbackTest, AFailedLookUpAddsNothing) {
    registry.registerHandler("e", "a", answering(1));
    logCapture().clear();

    EXPECT_EQ(registry.getEventHandlerByName("e", "missing").error(),
              make_error_code(QXErrc::InvalidArgument));
    EXPECT_EQ(registry.getEventHandlerByName("absent", "a").error(),
              make_error_code(QXErrc::InvalidArgument));

    EXPECT_EQ(namesOf(registry.getEventHandlers("e")), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(registry.hasEventHandlers("absent"));
    EXPECT_TRUE(logCapture().entries().empty());
}

TEST_F(UiCallbackTest, ResetEmptiesEveryEvent) {
    registry.registerHandler("e1", "a", answering(1));
    registry.registerHandler("e2", "b", answering(2));

    registry.reset();

    EXPECT_FALSE(registry.hasEventHandlers("e1"));
    EXPECT_FALSE(registry.hasEventHandlers("e2"));
    EXPECT_TRUE(registry.getEventHandlers("e1").empty());
}

TEST_F(UiCallbackTest, TheEmptyTextIsAnOrdinaryName) {
    registry.registerHandler("", "", answering(7));

    EXPECT_TRUE(registry.hasEventHandlers(""));
    EXPECT_EQ(tagOf(registry.getEventHandlerByName("", "").value()), 7);
    registry.unregisterHandler("", "");
    EXPECT_FALSE(registry.hasEventHandlers(""));
}

TEST_F(UiCallbackTest, HandedOutCopiesOutliveTheirEntries) {
    registry.registerHandler("e", "a", answering(1));
    registry.registerHandler("e", "b", answering(2));
    const auto byName = registry.getEventHandlerByName("e", "a").value();
    const auto all = registry.getEventHandlers("e");

    registry.unregisterHandler("e", "a");
    registry.reset();

    EXPECT_EQ(tagOf(byName), 1);
    EXPECT_EQ(tagOf(all.at("b")), 2);
}

// A handler whose release calls back into the registry, as releasing a script's handler enters
// its Lua state, whose holder may be using the registry at that moment.
class ReentrantRelease {
public:
    ReentrantRelease(UiCallbackImpl& registry, std::shared_ptr<std::atomic<int>> releases)
        : registry_(&registry), releases_(std::move(releases)) {}
    ReentrantRelease(const ReentrantRelease&) = default;
    ReentrantRelease& operator=(const ReentrantRelease&) = delete;
    ~ReentrantRelease() {
        (void)registry_->hasEventHandlers("e");
        ++*releases_;
    }

    pKValue operator()(const std::string&, const pKValue&) const { return nullptr; }

private:
    UiCallbackImpl* registry_;
    std::shared_ptr<std::atomic<int>> releases_;
};

TEST_F(UiCallbackTest, ReleasesHandlersOutsideItsLock) {
    struct Case {
        const char* what;
        // Stores `reentrant` and has the registry release it.
        void (*storeAndRelease)(UiCallbackImpl&, module::uiHandler reentrant);
    };
    const Case cases[] = {
        {"unregistered",
         [](UiCallbackImpl& r, module::uiHandler reentrant) {
             r.registerHandler("e", "a", std::move(reentrant));
             r.unregisterHandler("e", "a");
         }},
        {"reset",
         [](UiCallbackImpl& r, module::uiHandler reentrant) {
             r.registerHandler("e", "a", std::move(reentrant));
             r.reset();
         }},
        {"refused as a duplicate",
         [](UiCallbackImpl& r, module::uiHandler reentrant) {
             r.registerHandler("e", "a", answering(1));
             r.registerHandler("e", "a", std::move(reentrant));
             r.unregisterHandler("e", "a");
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        auto releases = std::make_shared<std::atomic<int>>(0);
        module::uiHandler reentrant = ReentrantRelease(registry, releases);
        const int beforeRelease = releases->load();

        testCase.storeAndRelease(registry, std::move(reentrant));

        EXPECT_EQ(releases->load(), beforeRelease + 1);
        EXPECT_FALSE(registry.hasEventHandlers("e"));
    }
}

TEST_F(UiCallbackTest, ScriptsAndHostMayUseItAtOnce) {
    constexpr int kRounds = 2000;
    std::atomic<bool> done{false};
    std::thread script([&] {
        for (int round = 0; round < kRounds; ++round) {
            registry.registerHandler("e", "a", answering(round));
            registry.registerHandler("e", "b", answering(round));
            registry.unregisterHandler("e", "a");
            if (round % 100 == 0) {
                registry.reset();
            }
        }
        done = true;
    });
    while (!done) {
        for (const auto& [name, handler] : registry.getEventHandlers("e")) {
            EXPECT_GE(tagOf(handler), 0) << name;
        }
        if (auto handler = registry.getEventHandlerByName("e", "b")) {
            EXPECT_GE(tagOf(*handler), 0);
        }
        (void)registry.hasEventHandlers("e");
    }
    script.join();
}

}  // namespace
}  // namespace tavrin::qx
