#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "qx/config.h"

namespace tavrin::qx {
namespace {

namespace config = api::config;

class ConfigTest : public ::testing::Test {
protected:
    void TearDown() override {
        ASSERT_TRUE(config::setValue("/", KValue(KValue::Map{})));
        ASSERT_TRUE(config::setUserParameters({}));
    }

    static std::string writeFile(const std::string& name, const std::string& text) {
        const auto path = std::filesystem::path(::testing::TempDir()) / ("qx_config_" + name);
        std::ofstream(path) << text;
        return path.string();
    }
};

TEST_F(ConfigTest, UserParametersKeepTheirOrder) {
    const std::vector<config::UserParameter> parameters{{"b/x", "1"}, {"a", "two"}};
    ASSERT_TRUE(config::setUserParameters(parameters));
    EXPECT_EQ(config::getUserParameters(), parameters);
}

TEST_F(ConfigTest, AUserParameterWithoutAPathRefusesTheWholeList) {
    ASSERT_TRUE(config::setUserParameters({{"kept", "1"}}));
    for (const char* key : {"", "/", "//"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(config::setUserParameters({{"fine", "1"}, {key, "2"}}).error(),
                  QXErrc::InvalidArgument);
    }
    EXPECT_EQ(config::getUserParameters(), (std::vector<config::UserParameter>{{"kept", "1"}}));
}

TEST_F(ConfigTest, PathsDeeperThanATreeAreRefused) {
    std::string lastLevel;
    for (std::size_t segment = 1; segment < kMaxTreeDepth; ++segment) {
        lastLevel += "/a";
    }
    ASSERT_TRUE(config::setUserParameters({{lastLevel, "1"}}));
    ASSERT_TRUE(config::setValue(lastLevel, KValue(1)));

    EXPECT_EQ(config::setUserParameters({{lastLevel + "/b", "2"}}).error(),
              QXErrc::InvalidArgument);
    EXPECT_EQ(config::setValue(lastLevel + "/b", KValue(2)).error(), QXErrc::InvalidArgument);
    EXPECT_EQ(config::setValue(lastLevel, KValue(KValue::Map{{"b", nullptr}})).error(),
              QXErrc::InvalidArgument);
    EXPECT_EQ(config::getUserParameters(), (std::vector<config::UserParameter>{{lastLevel, "1"}}));
    EXPECT_EQ(config::getValue<int>(lastLevel).value(), 1);
}

TEST_F(ConfigTest, HostValuesAreReadWithTreePathsAndStrictTypes) {
    ASSERT_TRUE(
        config::load(writeFile("host.json", R"({"system":{"pin_instance_on_core":true}})")));

    EXPECT_TRUE(config::getValue<bool>("/system/pin_instance_on_core").value());
    EXPECT_EQ(config::getValue<bool>("/system/missing").error(), QXErrc::NotFound);
    EXPECT_EQ(config::getValue<std::string>("system/pin_instance_on_core").error(),
              QXErrc::InvalidArgument);

    ASSERT_TRUE(config::setValue("system/threads", KValue(4)));
    EXPECT_EQ(config::getValue<int>("system/threads").value(), 4);
    EXPECT_TRUE(config::getValue<bool>("system/pin_instance_on_core").value());
}

TEST_F(ConfigTest, RefusedChangesLeaveTheConfigurationAsItWas) {
    ASSERT_TRUE(config::setValue("flag", KValue(true)));
    EXPECT_EQ(config::load(writeFile("list.json", "[1]")).error(), QXErrc::InvalidArgument);
    EXPECT_EQ(config::load(writeFile("broken.json", "{")).error(), QXErrc::LoadFailed);
    EXPECT_EQ(config::setValue("flag/below", KValue(1)).error(), QXErrc::InvalidArgument);
    EXPECT_TRUE(config::getValue<bool>("flag").value());
}

}  // namespace
}  // namespace tavrin::qx
