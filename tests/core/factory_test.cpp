#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qx/factory.h"
#include "qx/kvdict.h"
#include "test_module/test_module.h"

namespace tavrin::qx::factory_test {

struct Widget : std::enable_shared_from_this<Widget> {
    Widget(int number, std::string text) : value(number), label(std::move(text)) {}
    virtual ~Widget() = default;
    int value;
    std::string label;
};

using WidgetFactory = api::factory::Factory<Widget, int, const std::string&>;
using TreeFactory = api::factory::Factory<iface::KVDict>;

WidgetFactory::Creator makingWidgets(int offset) {
    return [offset](int number, const std::string& text) {
        return std::make_unique<Widget>(number + offset, text);
    };
}

TEST(FactoryTest, ACreatorGetsTheArgumentsAndItsObjectIsShared) {
    ASSERT_TRUE(WidgetFactory::registerImplementation("plain", makingWidgets(0)));

    const auto made = WidgetFactory::create("plain", 7, "seven");

    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->value, 7);
    EXPECT_EQ((*made)->label, "seven");
    EXPECT_EQ((*made)->shared_from_this(), *made);
}

TEST(FactoryTest, FailuresAreReportedAsCodes) {
    struct FailureCase {
        const char* name;
        WidgetFactory::Creator creator;
        QXErrc error;
    };
    const FailureCase cases[] = {
        {"returns nothing", [](int, const std::string&) { return std::unique_ptr<Widget>(); },
         QXErrc::OperationFailed},
        {"throws",
         [](int, const std::string&) -> std::unique_ptr<Widget> {
             throw std::runtime_error("refused");
         },
         QXErrc::OperationFailed},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_TRUE(WidgetFactory::registerImplementation(testCase.name, testCase.creator));
        EXPECT_EQ(WidgetFactory::create(testCase.name, 1, "").error(), testCase.error);
    }
    EXPECT_EQ(WidgetFactory::create("never registered", 1, "").error(), QXErrc::NotFound);
    EXPECT_EQ(WidgetFactory::registerImplementation("empty", {}).error(), QXErrc::InvalidArgument);
    EXPECT_EQ(WidgetFactory::create("empty", 1, "").error(), QXErrc::NotFound);
    EXPECT_EQ(WidgetFactory::unregisterImplementation("never registered").error(),
              QXErrc::NotFound);
}

TEST(FactoryTest, ALaterRegistrationReplacesAndASavedCreatorCanBePutBack) {
    ASSERT_TRUE(WidgetFactory::registerImplementation("swapped", makingWidgets(0)));
    const auto saved = WidgetFactory::getImplementation("swapped");
    ASSERT_TRUE(saved);

    ASSERT_TRUE(WidgetFactory::registerImplementation("swapped", makingWidgets(100)));
    EXPECT_EQ(WidgetFactory::create("swapped", 1, "").value()->value, 101);

    ASSERT_TRUE(WidgetFactory::unregisterImplementation("swapped"));
    EXPECT_EQ(WidgetFactory::create("swapped", 1, "").error(), QXErrc::NotFound);
    EXPECT_FALSE(WidgetFactory::getImplementation("swapped"));

    ASSERT_TRUE(WidgetFactory::registerImplementation("swapped", *saved));
    EXPECT_EQ(WidgetFactory::create("swapped", 1, "").value()->value, 1);
}

TEST(FactoryTest, SpecialisationsDoNotShareNames) {
    using OtherFactory = api::factory::Factory<Widget, int>;
    ASSERT_TRUE(WidgetFactory::registerImplementation("shared name", makingWidgets(0)));
    EXPECT_EQ(OtherFactory::create("shared name", 1).error(), QXErrc::NotFound);
}

TEST(FactoryTest, TheCoreProvidesItsDefaultTree) {
    const auto tree = TreeFactory::create("DEFAULT");
    ASSERT_TRUE(tree);
    EXPECT_TRUE((*tree)->getRoot()->getValue()->isMap());
}

TEST(FactoryTest, ACreatorRegisteredInAnotherModuleIsUsedHere) {
    auto* registerModuleTree =
        test::moduleFunction<test::RegisterModuleTreeFn>("qxTestRegisterModuleTree");
    ASSERT_NE(registerModuleTree, nullptr) << dlerror();
    ASSERT_TRUE(registerModuleTree());

    // The module's creator itself creates through the factory.
    const auto tree = TreeFactory::create(test::kModuleTreeName);

    ASSERT_TRUE(tree) << tree.error().message();
    auto root = (*tree)->getRoot();
    auto lock = root->getReadLock();
    EXPECT_EQ(root->find("madeBy").value()->getValueOr<std::string>(""), "test module");
}

TEST(FactoryTest, CreatingWhileTheCreatorIsReplacedIsSafe) {
    ASSERT_TRUE(WidgetFactory::registerImplementation("busy", makingWidgets(0)));
    std::atomic<int> failures{0};
    std::vector<std::jthread> creators;
    for (int thread = 0; thread < 4; ++thread) {
        creators.emplace_back([&failures] {
            for (int i = 0; i < 200; ++i) {
                if (!WidgetFactory::create("busy", i, "")) {
                    ++failures;
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(WidgetFactory::registerImplementation("busy", makingWidgets(i % 2)));
    }
    creators.clear();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace tavrin::qx::factory_test
