/*
 * Checks process-wide runtime settings: the home and instance directories and the running and
 * development flags. The tests change values that later tests would see, so they put back the home
 * directory and the flags.
 */
#include <gtest/gtest.h>

#include <string>

#include "qx/system.h"

namespace tavrin::qx {
namespace {

namespace system = api::system;

TEST(SystemTest, TheInstancesDirFollowsTheHomeDirUntilSet) {
    const auto home = system::getQxHomeDir();
    system::setQxInstanceDir("");

    system::setQxHomeDir("/srv/qx");
    EXPECT_EQ(system::getQxInstanceDir(), "/srv/qx/instances");

    system::setQxInstanceDir("/data/configs");
    system::setQxHomeDir("/srv/other");
    EXPECT_EQ(system::getQxInstanceDir(), "/data/configs");

    // An empty path drops the explicit directory, so the result is derived again from the current
    // home, /srv/other plus /instances.
    system::setQxInstanceDir("");
    EXPECT_EQ(system::getQxInstanceDir(), "/srv/other/instances");
    system::setQxHomeDir(home);
}

TEST(SystemTest, TheRuntimeRunsOutsideDevelopmentModeUntilTheHostSaysOtherwise) {
    EXPECT_TRUE(api::isRunning());
    EXPECT_FALSE(api::isDevMode());

    api::setRunning(false);
    api::setDevMode(true);
    EXPECT_FALSE(api::isRunning());
    EXPECT_TRUE(api::isDevMode());

    api::setRunning(true);
    api::setDevMode(false);
}

}  // namespace
}  // namespace tavrin::qx
