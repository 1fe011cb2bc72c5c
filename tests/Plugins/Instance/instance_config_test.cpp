#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "instance_impl.h"
#include "qx/config.h"
#include "qx/kvalue.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using LogList = std::vector<std::pair<std::string, std::string>>;

// Puts the host's user parameters back when the test ends.
class ScopedUserParameters {
public:
    explicit ScopedUserParameters(std::vector<api::config::UserParameter> parameters)
        : previous_(api::config::getUserParameters()) {
        EXPECT_TRUE(api::config::setUserParameters(std::move(parameters)));
    }
    ~ScopedUserParameters() { api::config::setUserParameters(previous_); }
    ScopedUserParameters(const ScopedUserParameters&) = delete;
    ScopedUserParameters& operator=(const ScopedUserParameters&) = delete;

private:
    std::vector<api::config::UserParameter> previous_;
};

class InstanceConfigTest : public ::testing::Test {
protected:
    void SetUp() override { test::logCapture().clear(); }

    // A copy of the whole configuration tree, read under its lock.
    KValue tree() {
        auto root = instance_->config();
        auto lock = root->getReadLock();
        return *root->getValue();
    }

    void setTree(const std::string& json) {
        const std::string path = dir_.write("previous.json", json);
        ASSERT_TRUE(instance_->config()->loadFromFile(path));
    }

    static KValue parse(const std::string& json) {
        return KValue::fromJson(nlohmann::json::parse(json));
    }

    test::TempDir dir_;
    std::shared_ptr<InstanceImpl> instance_ = test::makeInstance("cam-1");
};

TEST_F(InstanceConfigTest, MissingFileIsRefusedWithALogLine) {
    const std::string path = dir_.file("absent.json");
    const auto loaded = instance_->loadConfig(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), QXErrc::FileNotFound);
    EXPECT_TRUE(test::logCapture().contains(plog::error, "Could not open config " + path));
    EXPECT_FALSE(instance_->isConfigured());
    EXPECT_EQ(instance_->getSolutionPath(), "");
}

TEST_F(InstanceConfigTest, FileThatDoesNotLoadChangesNothing) {
    setTree(R"({"kept": true})");
    for (const std::string& path :
         {test::fixture("instance", "invalid.json"), dir_.path().string()}) {
        SCOPED_TRACE(path);
        test::logCapture().clear();
        const auto loaded = instance_->loadConfig(path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), QXErrc::LoadFailed);
        EXPECT_TRUE(test::logCapture().entries().empty());
        EXPECT_FALSE(instance_->isConfigured());
        EXPECT_EQ(instance_->getSolutionPath(), "");
        EXPECT_TRUE(instance_->getLogsList().empty());
        EXPECT_EQ(tree(), parse(R"({"kept": true})"));
    }
}

TEST_F(InstanceConfigTest, SolutionPathComesFromTheFilesFolder) {
    const std::string path = test::fixture("instance", "solution/camera.json");
    ASSERT_TRUE(instance_->loadConfig(path));
    EXPECT_EQ(instance_->getSolutionPath(), "fixtures/instance/solution");
    EXPECT_TRUE(instance_->isConfigured());
    EXPECT_TRUE(instance_->getLogsList().empty());
    EXPECT_EQ(tree(), parse(R"({"Camera": {"fps": 30, "width": 640},
                               "Mode": "base", "Name": "camera"})"));
}

TEST_F(InstanceConfigTest, SolutionPathAlreadySetIsKeptAndUsed) {
    const std::string solution = dir_.path().string() + "/solution";
    dir_.write("solution/base_config.json", R"({"Mode": "elsewhere"})");
    instance_->setSolutionPath(solution);

    ASSERT_TRUE(instance_->loadConfig(test::fixture("instance", "solution/camera.json")));
    EXPECT_EQ(instance_->getSolutionPath(), solution);
    EXPECT_EQ(tree(), parse(R"({"Camera": {"fps": 30}, "Mode": "elsewhere", "Name": "camera"})"));
}

TEST_F(InstanceConfigTest, MissingBaseConfigurationIsOnlyNotedInTheLogList) {
    setTree(R"({"kept": 1, "Name": "old"})");
    const std::string path = dir_.write("cfg.json", R"({"Name": "new"})");

    ASSERT_TRUE(instance_->loadConfig(path));
    const std::string base = dir_.path().string() + "/base_config.json";
    EXPECT_EQ(instance_->getLogsList(),
              (LogList{{"WARNING", "base_config.json file does not exist: " + base}}));
    EXPECT_TRUE(instance_->isConfigured());
    EXPECT_EQ(tree(), parse(R"({"kept": 1, "Name": "new"})"));
    EXPECT_TRUE(test::logCapture().entries().empty());

    instance_->clearLog();
    EXPECT_TRUE(instance_->getLogsList().empty());
}

TEST_F(InstanceConfigTest, UserParametersAreLaidOverAsText) {
    const ScopedUserParameters parameters({{"Camera/fps", "5"}, {"Extra/deep/key", "on"}});
    ASSERT_TRUE(instance_->loadConfig(test::fixture("instance", "solution/camera.json")));
    EXPECT_EQ(tree(), parse(R"({"Camera": {"fps": "5", "width": 640}, "Mode": "base",
                               "Name": "camera", "Extra": {"deep": {"key": "on"}}})"));
}

// A second load starts again from the base configuration when there is one, and from the
// tree as the first load left it when there is none.
TEST_F(InstanceConfigTest, LoadingTwice) {
    struct Case {
        bool withBase;
        const char* expected;
        std::size_t warnings;
    };
    const Case cases[] = {
        {true, R"({"Mode": "base", "second": 2})", 0},
        {false, R"({"first": 1, "second": 2})", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.withBase);
        const test::TempDir dir;
        if (c.withBase) {
            dir.write("base_config.json", R"({"Mode": "base"})");
        }
        auto instance = test::makeInstance();
        ASSERT_TRUE(instance->loadConfig(dir.write("first.json", R"({"first": 1})")));
        ASSERT_TRUE(instance->loadConfig(dir.write("second.json", R"({"second": 2})")));

        auto root = instance->config();
        auto lock = root->getReadLock();
        EXPECT_EQ(*root->getValue(), parse(c.expected));
        EXPECT_EQ(instance->getLogsList().size(), c.warnings);
    }
}

}  // namespace
}  // namespace tavrin::qx
