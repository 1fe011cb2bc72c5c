/*
 * Checks that a controller never reaches files outside its instances directory, whether through
 * "..", symbolic links, absolute paths or odd names. Each case is a function run by one loop,
 * which rebuilds the files, takes a snapshot of everything beside the instances directory, runs
 * the case and compares the snapshot again. Within a case the controller must refuse the operation
 * or fall back to a place inside the directory, and after a refusal its file name and settings
 * must be as before.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "instance_controller_impl.h"
#include "instance_controller_test_support.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

namespace fs = std::filesystem;
using test::ControllerTest;
using test::isError;

// A configuration file with every flag, so that initialisation writes nothing back.
std::string configWith(const std::string& displayName) {
    // The name is pasted in without escaping, so it must not contain quotes, backslashes or
    // control characters.
    return R"({"AutoStart": false, "AutoRestart": false, "ReadOnly": false,
               "SystemInstance": false, "DisplayName": ")" +
           displayName + "\"}";
}

std::string contentOf(const fs::path& path) {
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every entry of a folder tree with its kind, mode and content or link target, without
// following links and without the subtree `skipped`.
std::map<std::string, std::string> entriesBelow(const fs::path& root, const fs::path& skipped) {
    // Sorted by path, so two snapshots compare equal whatever order the directory iteration takes.
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->path() == skipped) {
            // Must come before the iterator advances, which is when it would enter the folder. The
            // skipped folder itself gets no entry either.
            it.disable_recursion_pending();
            continue;
        }
        // Describes the link itself; status() would follow it and report the target's kind and
        // mode.
        const auto status = it->symlink_status();
        std::string description = std::to_string(static_cast<int>(status.type())) + " " +
                                  std::to_string(static_cast<int>(status.permissions()));
        if (fs::is_symlink(status)) {
            description += " -> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_regular_file(status)) {
            description += " " + contentOf(it->path());
        }
        entries[it->path().lexically_relative(root).generic_string()] = description;
    }
    return entries;
}

// The instances directory lies in the test's root folder beside a folder "outside" whose files
// a controller must never create, change, move or remove: files without flags, which an
// initialisation would write back into, and an empty folder.
class ControllerPathsTest : public ControllerTest {
protected:
    fs::path outside(const std::string& relative = "") const {
        return root_.path() / "outside" / relative;
    }

    void makeOutsideFiles() const {
        // All cases share one fixture object, so both folders are cleared to keep links and files
        // of one case out of the next.
        fs::remove_all(instancesDir());
        fs::remove_all(outside());
        (void)root_.write("outside/cam.json", "{}");
        (void)root_.write("outside/target.json", "{}");
        (void)root_.write("outside/lobby/cam.json", "{}");
        fs::create_directories(outside("yard"));
    }

    // A symbolic link inside the instances directory.
    void link(const std::string& relative, const fs::path& target) const {
        // create_symlink does not create missing parent folders, and makeOutsideFiles has removed
        // the instances directory.
        fs::create_directories(fs::path(instanceFile(relative)).parent_path());
        fs::create_symlink(target, instanceFile(relative));
    }

    std::map<std::string, std::string> outsideEntries() const {
        // Covers the whole root folder, not just "outside", so a file written one level above the
        // instances directory shows up as well. Changes inside that directory are expected and
        // left out.
        return entriesBelow(root_.path(), instancesDir());
    }

    std::unique_ptr<InstanceControllerImpl> camera(const std::string& relative) {
        writeConfig(relative, configWith("cam"));
        return fromFile(relative);
    }

    void expectRefusedAtInitialisation(const std::string& path) const {
        InstanceControllerImpl controller;
        EXPECT_TRUE(isError(controller.initializeFromFile(path), QXErrc::InvalidArgument)) << path;
        // A refused path must not be remembered, or a later save could still write to it.
        EXPECT_TRUE(controller.getConfigFile().empty()) << path;
    }
};

// One way of trying to leave the instances directory; the name appears in the message when a check
// fails.
struct PathCase {
    std::string name;
    std::function<void()> act;
};

TEST_F(ControllerPathsTest, NoFileOutsideTheInstancesDirectoryIsEverTouched) {
    const std::vector<PathCase> cases = {
        {"a group '..' taken from a folder name",
         [&] {
             const auto controller = camera("...backup/cam.json");
             // The name "...backup" without its last dot and what follows it is "..". Used as a
             // folder, that group would place the file one level above the instances directory, so
             // the renamed file goes to the top of that directory instead.
             EXPECT_EQ(controller->getGroupName(), "..");
             ASSERT_TRUE(controller->setDisplayName("moved"));
             EXPECT_EQ(controller->getConfigFile(), "moved.json");
             EXPECT_TRUE(instanceFileExists("moved.json"));
             // Leaving and re-entering persistence works out the file's place afresh, and the
             // group ".." must not count then either.
             ASSERT_TRUE(controller->setPersistent(false));
             ASSERT_TRUE(controller->setPersistent(true));
             EXPECT_EQ(controller->getConfigFile(), "moved.json");
             EXPECT_TRUE(instanceFileExists("moved.json"));
         }},
        {"a path through a link and back up",
         [&] {
             link("link", outside("lobby"));
             // Read as plain text the path shortens to "target.json" inside the directory. The
             // file system follows the link to "outside/lobby" first and goes up from there, to
             // "outside/target.json".
             expectRefusedAtInitialisation("link/../target.json");
         }},
        {"a group folder that links elsewhere",
         [&] {
             link("lobby", outside("lobby"));
             expectRefusedAtInitialisation("lobby/cam.json");
         }},
        {"a file that links elsewhere",
         [&] {
             link("cam.json", outside("cam.json"));
             expectRefusedAtInitialisation("cam.json");
         }},
        {"an absolute path elsewhere or one that climbs out",
         [&] {
             expectRefusedAtInitialisation(outside("cam.json").string());
             expectRefusedAtInitialisation("../outside/cam.json");
             // Goes down one folder and up two, so it ends one level above the instances
             // directory.
             expectRefusedAtInitialisation("lobby/../../outside/cam.json");
         }},
        {"a move into a group folder that links elsewhere",
         [&] {
             const auto controller = camera("hall/cam.json");
             link("yard", outside("yard"));
             // The target folder is checked before anything moves, so the file stays in "hall".
             EXPECT_TRUE(isError(controller->setGroupName("yard"), QXErrc::InvalidArgument));
             EXPECT_EQ(controller->getConfigFile(), "hall/cam.json");
             EXPECT_TRUE(instanceFileExists("hall/cam.json"));
         }},
        {"a new file in a group folder that links elsewhere",
         [&] {
             const auto controller = fromMemory(configWith("cam"));
             link("yard", outside("yard"));
             // Accepted because the controller has no file yet; the place is checked once
             // setPersistent has to create one.
             ASSERT_TRUE(controller->setGroupName("yard"));
             EXPECT_TRUE(isError(controller->setPersistent(true), QXErrc::InvalidArgument));
             EXPECT_FALSE(controller->isPersistent());
             EXPECT_TRUE(controller->getConfigFile().empty());
         }},
        {"a group folder replaced by a link after initialisation",
         [&] {
             const auto controller = camera("lobby/cam.json");
             // The real folder has to go first, since a link cannot be created under a name that
             // exists.
             fs::remove_all(instanceFile("lobby"));
             link("lobby", outside("lobby"));
             // Passing the check at initialisation is not enough: saving, reloading, renaming and
             // removing the file each check the path again.
             EXPECT_TRUE(isError(controller->save(), QXErrc::InvalidArgument));
             EXPECT_TRUE(isError(controller->reloadConfigFromDisk(), QXErrc::InvalidArgument));
             EXPECT_TRUE(isError(controller->setDisplayName("door"), QXErrc::InvalidArgument));
             EXPECT_TRUE(isError(controller->setPersistent(false), QXErrc::InvalidArgument));
             EXPECT_EQ(controller->getConfigFile(), "lobby/cam.json");
         }},
        {"names too long for a file or folder name",
         [&] {
             const auto controller = camera("lobby/cam.json");
             // 182 is one more than the longest accepted name of 181 characters. With ".json" a
             // name of 240 makes 245, which would still fit the usual limit of 255 bytes for a
             // file name, yet it is refused too.
             for (const std::size_t length : {182, 240, 300}) {
                 EXPECT_TRUE(isError(controller->setDisplayName(std::string(length, 'a')),
                                     QXErrc::InvalidArgument))
                     << length;
             }
             EXPECT_TRUE(
                 isError(controller->setGroupName(std::string(256, 'g')), QXErrc::InvalidArgument));
             EXPECT_TRUE(test::logCapture().contains(plog::error, "Display name too long"));
             EXPECT_TRUE(test::logCapture().contains(plog::error, "Group name too long"));
             // Neither the settings in memory nor the file on disk may change when a name is
             // refused.
             EXPECT_EQ(controller->getDisplayName(), "cam");
             EXPECT_EQ(controller->getGroupName(), "lobby");
             EXPECT_EQ(controller->getConfigFile(), "lobby/cam.json");
             EXPECT_EQ(test::textAt(readConfig("lobby/cam.json"), "DisplayName"), "cam");

             // The longest name that fits names its file and is saved under it.
             const std::string longest(181, 'a');
             ASSERT_TRUE(controller->setDisplayName(longest));
             EXPECT_EQ(controller->getConfigFile(), "lobby/" + longest + ".json");
             EXPECT_TRUE(controller->save());
         }},
        {"a name too long read from the configuration",
         [&] {
             // A long name that comes from the configuration does not make initialisation fail. It
             // is only unfit as a file name, so the id takes its place.
             const auto controller = fromMemory(configWith(std::string(300, 'a')));
             ASSERT_TRUE(controller->setPersistent(true));
             EXPECT_EQ(controller->getConfigFile(),
                       controller->getInstanceId().toString() + ".json");
         }},
        {"names with line breaks or other vertical white space",
         [&] {
             const auto controller = camera("lobby/cam.json");
             for (const char* name : {"a\nb", "a\rb", "a\vb", "a\fb"}) {
                 EXPECT_TRUE(isError(controller->setDisplayName(name), QXErrc::InvalidArgument));
                 EXPECT_TRUE(isError(controller->setGroupName(name), QXErrc::InvalidArgument));
             }
             EXPECT_EQ(controller->getConfigFile(), "lobby/cam.json");
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        makeOutsideFiles();
        // Taken after the files are rebuilt and before the case runs, so that any difference is
        // the work of the case.
        const auto before = outsideEntries();
        // A failed ASSERT inside a case returns from that function only, so the comparison and the
        // remaining cases still run.
        testCase.act();
        EXPECT_EQ(outsideEntries(), before);
    }
}

}  // namespace
}  // namespace tavrin::qx
