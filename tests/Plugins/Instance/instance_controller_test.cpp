/*
 * Checks what an instance controller answers before it is initialised, how it initialises from a
 * file in the instances directory, an external file or a tree in memory, and what it then keeps or
 * writes back. A typical test puts a JSON file in place, initialises a controller from it, and
 * compares the getters, the live configuration tree and the saved file, which can differ on
 * purpose. The fixture's fromFile and fromMemory expect success, so tests of a refused
 * initialisation build InstanceControllerImpl directly. The log capture is shared by the whole
 * process, so a test that looks for a message from one particular call, or for its absence, clears
 * the log first. Solutions have to be registered before a configuration that names them is
 * initialised.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "instance_controller_impl.h"
#include "instance_controller_test_support.h"
#include "qx/factory.h"
#include "qx/system.h"
#include "qx/testing.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

using test::ControllerTest;
using test::flagAt;
using test::hasKey;
using test::isError;
using test::textAt;

// Matched against the verbose log. Some checks require this text and one requires its absence, so
// a change of wording in the controller has to be made here too, or the absence check would pass
// without proving anything.
constexpr const char* kNotInitialized = "Instance controller is not initialized.";

// Creation through the factory runs no initialisation: the product has a nil id, is not persistent
// and refuses getConfig. The scoped registration has to outlive the create call, because the name
// is looked up there.
TEST_F(ControllerTest, FactoryMakesUninitialisedControllers) {
    using ControllerFactory = api::factory::Factory<iface::InstanceController>;
    const testing::ScopedImplementation<ControllerFactory> registered(
        "controller-test", &InstanceControllerImpl::create);
    const auto made = ControllerFactory::create("controller-test");
    ASSERT_TRUE(made);
    const std::shared_ptr<iface::InstanceController>& controller = *made;
    EXPECT_NE(dynamic_cast<InstanceControllerImpl*>(controller.get()), nullptr);
    EXPECT_TRUE(controller->getInstanceId().isNil());
    EXPECT_FALSE(controller->isPersistent());
    EXPECT_TRUE(isError(controller->getConfig(), QXErrc::NotInitialized));
    EXPECT_TRUE(test::logCapture().contains(plog::verbose, kNotInitialized));
}

// Runs the guarded operations through one table, so that a new one needs just a new row. Both the
// error code and the log line are checked, since a method could return NotInitialized without
// reporting it.
TEST_F(ControllerTest, EveryGuardedOperationRefusesAnUninitialisedController) {
    InstanceControllerImpl controller;
    // A registered solution is passed to setSolution, so the refusal comes from the state of the
    // controller and not from a bad argument.
    const auto solution = addSolution("sol");
    // The operations return different types. Mapping a result with a lambda that ignores its value
    // turns it into expected<void> and keeps the error, so the rows can share one function type.
    // The lambdas capture by reference and must not outlive controller and solution.
    const std::vector<std::pair<std::string, std::function<expected<void>()>>> operations = {
        {"getConfig", [&] { return controller.getConfig().map([](auto&&) {}); }},
        {"getConfigChanges", [&] { return controller.getConfigChanges().map([](auto&&) {}); }},
        {"reloadConfigFromDisk", [&] { return controller.reloadConfigFromDisk(); }},
        {"getSolution", [&] { return controller.getSolution().map([](auto&&) {}); }},
        {"getInstance", [&] { return controller.getInstance().map([](auto&&) {}); }},
        {"loadInstance", [&] { return controller.loadInstance().map([](auto&&) {}); }},
        {"loadInstanceAsync", [&] { return controller.loadInstanceAsync(); }},
        {"unloadInstance", [&] { return controller.unloadInstance(); }},
        {"startInstance", [&] { return controller.startInstance(); }},
        {"stopInstance", [&] { return controller.stopInstance(false); }},
        {"restartInstance", [&] { return controller.restartInstance(); }},
        {"enableSolutionManager", [&] { return controller.enableSolutionManager(true); }},
        {"getSolutionManagerOrCreate",
         [&] { return controller.getSolutionManagerOrCreate(true).map([](auto&&) {}); }},
        {"setDisplayName", [&] { return controller.setDisplayName("cam"); }},
        {"setReadOnly", [&] { return controller.setReadOnly(true); }},
        {"setPersistent", [&] { return controller.setPersistent(true); }},
        {"setConfig", [&] { return controller.setConfig(test::parseJson("{}")); }},
        {"save", [&] { return controller.save(); }},
        {"setInstanceUuid", [&] { return controller.setInstanceUuid(Uuid::randomUuid()); }},
        {"setSolution", [&] { return controller.setSolution(solution); }},
        {"setAutoStart", [&] { return controller.setAutoStart(true); }},
        {"setAutoRestart", [&] { return controller.setAutoRestart(true); }},
    };
    for (const auto& [name, operation] : operations) {
        // Without this, the message of the previous row would satisfy the check of the current
        // one.
        test::logCapture().clear();
        EXPECT_TRUE(isError(operation(), QXErrc::NotInitialized)) << name;
        EXPECT_TRUE(test::logCapture().contains(plog::verbose, kNotInitialized)) << name;
    }
    EXPECT_FALSE(controller.isInstanceLoaded());
    EXPECT_FALSE(controller.isInstanceRunning());
    EXPECT_FALSE(controller.isInstancePaused());

    test::logCapture().clear();
    // getSolutionManager is left out of the table because it has no such guard: it reports
    // NotFound, as for a missing manager, and leaves the verbose message out of the log.
    EXPECT_TRUE(isError(controller.getSolutionManager(), QXErrc::NotFound));
    EXPECT_FALSE(test::logCapture().contains(plog::verbose, kNotInitialized));
}

// setDisplayName tests the characters before anything else, so on an uninitialised
// controller a refused name gives InvalidArgument and an accepted one NotInitialized.
TEST_F(ControllerTest, DisplayAndGroupNamesFollowTheCharacterRule) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // Accepted names here use letters, digits, spaces, tabs, parentheses, hyphens and underscores,
    // and the empty name passes too. A space or tab is fine inside a name but not at its ends:
    // "cam\t1" passes while "\tcam" fails. Dots, slashes and colons are refused, as are the other
    // whitespace characters and the two UTF-8 bytes of an accented letter.
    const std::vector<Case> cases = {
        {"", true},           {"Camera 1", true},  {"cam\t1", true},  {"Gate(2)-north_side", true},
        {"0123456789", true}, {" cam", false},     {"cam ", false},   {"\tcam", false},
        {"a/b", false},       {"cam.json", false}, {"..", false},     {"caf\xC3\xA9", false},
        {"cam:1", false},     {"cam\n1", false},   {"cam\r1", false}, {"cam\v1", false},
        {"cam\f1", false},
    };
    // One controller can serve all cases, because it stays uninitialised whichever of the two
    // errors a call returns.
    InstanceControllerImpl controller;
    for (const auto& [name, accepted] : cases) {
        const auto result = controller.setDisplayName(name);
        EXPECT_TRUE(isError(result, accepted ? QXErrc::NotInitialized : QXErrc::InvalidArgument))
            << "'" << name << "'";
    }
}

// The configuration has no DisplayName and, coming from memory, no file name to use instead, so
// the text of the generated id is the last resort.
TEST_F(ControllerTest, DisplayNameFallsBackToTheIdText) {
    const auto controller = fromMemory(R"({"AutoStart": false})");
    EXPECT_FALSE(controller->getInstanceId().isNil());
    EXPECT_EQ(controller->getDisplayName(), controller->getInstanceId().toString());
}

// The system flag lives in the controller apart from the SystemInstance key. The setter touches
// neither the file nor the live tree, so the two disagree until a configuration is read again.
TEST_F(ControllerTest, SetSystemInstanceChangesOnlyTheFlag) {
    copyFixture("all_flags.json", "cam.json");
    const auto controller = fromFile("cam.json");
    const auto before = readConfig("cam.json");
    EXPECT_FALSE(controller->isSystemInstance());

    controller->setSystemInstance(true);
    EXPECT_TRUE(controller->isSystemInstance());
    // Compares the contents of the two trees, not the pointers, which differ because each
    // readConfig call loads a new tree.
    EXPECT_EQ(*readConfig("cam.json"), *before);
    EXPECT_EQ(flagAt(controller->getConfig().value(), "SystemInstance"), false);

    // Reading the configuration again takes the key's value.
    ASSERT_TRUE(controller->setConfig(
        std::make_shared<KValue>(controller->getConfig().value()->deepCopy())));
    EXPECT_FALSE(controller->isSystemInstance());
}

// The setters checked here fail with ReadOnly and leave the old value in place, as getAutoRestart
// shows after the refused call. Development mode lifts the block while the configuration itself
// stays read-only.
TEST_F(ControllerTest, ReadOnlyConfigurationIsWritableOnlyInDevelopmentMode) {
    copyFixture("read_only.json", "locked.json");
    const auto controller = fromFile("locked.json");
    EXPECT_TRUE(controller->getReadOnly());
    EXPECT_TRUE(isError(controller->save(), QXErrc::ReadOnly));
    EXPECT_TRUE(isError(controller->setDisplayName("Open"), QXErrc::ReadOnly));
    EXPECT_TRUE(isError(controller->setAutoRestart(true), QXErrc::ReadOnly));
    EXPECT_FALSE(controller->getAutoRestart());

    // This is a process-wide setting. The fixture's TearDown switches it off again, so it does not
    // leak into the next test.
    api::setDevMode(true);
    EXPECT_TRUE(controller->save());
    EXPECT_TRUE(controller->setDisplayName("Open"));
}

// getConfig hands out the tree itself and not a snapshot. The pointer is taken before the write
// and still shows the new value, 30 instead of 25, so callers who need a stable state have to copy
// it.
TEST_F(ControllerTest, GetConfigIsTheLiveTreeSharedWithItsHandles) {
    const auto controller = fromMemory(R"({"Stream": {"fps": 25}})");
    const pKValue live = controller->getConfig().value();
    {
        // The inner block ends the write lock before the value is read back through the other
        // pointer.
        const auto root = controller->config();
        const auto lock = root->getWriteLock();
        (void)root->set("Stream/fps", KValue(30));
    }
    EXPECT_EQ(live->getChildIfSet("Stream")->getChildIfSet("fps")->getValue<int>().value(), 30);
}

// ---- Initialisation -----------------------------------------------------------------------

TEST_F(ControllerTest, FileWithoutKeysGetsDefaultsWrittenBack) {
    // This fixture lacks the flags, the id, the name and the solution, so each value below is a
    // default or comes from the path: "lobby/cam1.json" gives the group "lobby" and the name
    // "cam1".
    copyFixture("no_keys.json", "lobby/cam1.json");
    const auto controller = fromFile("lobby/cam1.json");

    EXPECT_FALSE(controller->getInstanceId().isNil());
    EXPECT_EQ(controller->getGroupName(), "lobby");
    EXPECT_EQ(controller->getDisplayName(), "cam1");
    EXPECT_EQ(controller->getConfigFile(), "lobby/cam1.json");
    EXPECT_TRUE(controller->isPersistent());
    EXPECT_FALSE(controller->getAutoStart());
    EXPECT_FALSE(controller->getAutoRestart());
    EXPECT_FALSE(controller->getReadOnly());
    EXPECT_FALSE(controller->isSystemInstance());
    // NoSolution, not NotInitialized: a configuration without a solution is a complete
    // initialisation.
    EXPECT_TRUE(isError(controller->getSolution(), QXErrc::NoSolution));

    const auto saved = readConfig("lobby/cam1.json");
    for (const char* key : {"AutoStart", "AutoRestart", "ReadOnly", "SystemInstance"}) {
        EXPECT_EQ(flagAt(saved, key), false) << key;
    }
    // The generated id reaches the file along with the missing flags, whose defaults cause the
    // save.
    EXPECT_EQ(textAt(saved, "InstanceId"), controller->getInstanceId().toString());
    // The name taken from the file is not written into the configuration.
    EXPECT_FALSE(hasKey(saved, "DisplayName"));
    EXPECT_TRUE(test::logCapture().contains(
        plog::debug, "lobby/cam1.json has no 'AutoStart' value. Defaulting to false."));
    EXPECT_TRUE(test::logCapture().contains(
        plog::debug, "lobby/cam1.json has no 'ReadOnly' value. Defaulting to false."));
}

// The counterpart of the previous test. A generated id alone causes no save, so with all flags
// present the file stays without an InstanceId and two controllers made from it get different ids.
// Code that needs a stable id has to make sure that it is stored.
TEST_F(ControllerTest, GeneratedIdIsNotSavedWhenNothingElseIsWritten) {
    copyFixture("all_flags.json", "cam.json");
    const auto first = fromFile("cam.json");
    const auto second = fromFile("cam.json");
    EXPECT_NE(first->getInstanceId(), second->getInstanceId());
    EXPECT_FALSE(hasKey(readConfig("cam.json"), "InstanceId"));
    EXPECT_EQ(first->getDisplayName(), "Lobby camera");
}

TEST_F(ControllerTest, InvalidInstanceIdIsReplacedByARandomOne) {
    // The last entry has 36 hexadecimal digits, exactly the length of a well-formed id with its 32
    // digits and 4 hyphens, so a check of the length alone would let it through.
    const std::vector<std::string> invalid = {
        "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f",   // one digit short
        "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg",  // not hexadecimal
        "00000000-0000-0000-0000-000000000000",  // the nil id
        "0a1b2c3d4e5f60718293a4b5c6d7e8f9aabb",  // 18 pairs
    };
    for (const auto& text : invalid) {
        const auto controller = fromMemory(R"({"InstanceId": ")" + text + R"("})");
        EXPECT_FALSE(controller->getInstanceId().isNil()) << text;
        EXPECT_NE(controller->getInstanceId().toString(), text);
        // The replacement is also put into the live tree, so the key and getInstanceId agree.
        EXPECT_EQ(textAt(controller->getConfig().value(), "InstanceId"),
                  controller->getInstanceId().toString());
    }
    // Upper-case digits are valid on input, but the text form is lower case. Comparing ids as text
    // therefore needs the converted form.
    const auto valid = fromMemory(R"({"InstanceId": "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"})");
    EXPECT_EQ(valid->getInstanceId().toString(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
}

// Flags are not converted: neither the string "yes" nor the number 1 counts as true. The other two
// flags are valid booleans, so it is the wrong types that cause the write-back.
TEST_F(ControllerTest, FlagOfAnotherTypeIsReplacedByFalseAndSaved) {
    writeConfig("cam.json", R"({"AutoStart": "yes", "AutoRestart": 1, "ReadOnly": false,
                                "SystemInstance": false})");
    const auto controller = fromFile("cam.json");
    EXPECT_FALSE(controller->getAutoStart());
    EXPECT_FALSE(controller->getAutoRestart());
    const auto saved = readConfig("cam.json");
    EXPECT_EQ(flagAt(saved, "AutoStart"), false);
    EXPECT_EQ(flagAt(saved, "AutoRestart"), false);
}

// The file is kept under the path that was checked: resolved, relative to the instances
// directory.
TEST_F(ControllerTest, GroupIsTheStemOfTheFolderThatHoldsTheFile) {
    struct Case {
        std::string path;
        std::string group;
        std::string configFile;
    };
    // The innermost folder counts, so "a/b/cam.json" gives "b", and the stem drops what follows
    // the last dot, so "a.b" gives "a". The path is resolved first: "a/../cam.json" ends in the
    // instances directory itself and has no group.
    const std::vector<Case> cases = {
        {"cam.json", "", "cam.json"},
        {"lobby/cam.json", "lobby", "lobby/cam.json"},
        {"a/b/cam.json", "b", "a/b/cam.json"},
        {"a.b/cam.json", "a", "a.b/cam.json"},
        {"./lobby/cam.json", "lobby", "lobby/cam.json"},
        {"a/../cam.json", "", "cam.json"},
    };
    // On POSIX systems a path through "a/.." can be followed only if "a" exists. Creating it here
    // keeps that case independent of the order of the table.
    std::filesystem::create_directories(instanceFile("a"));
    for (const auto& [path, group, configFile] : cases) {
        // The file is written at the resolved path, while the controller below is given the
        // unresolved one.
        copyFixture("all_flags.json", configFile);
        const auto controller = fromFile(path);
        EXPECT_EQ(controller->getGroupName(), group) << path;
        EXPECT_EQ(controller->getConfigFile(), configFile) << path;
    }
}

TEST_F(ControllerTest, FileOutsideTheInstancesDirectoryIsRefused) {
    // The file exists and is valid JSON, so the refusals below are due to its location and not to
    // a failed load.
    const std::string elsewhere = root_.write("elsewhere/cam.json", "{}");
    // Three ways out of the directory: climbing directly, an absolute path, and a path that starts
    // inside. In the last, the first ".." cancels "lobby" and the second leaves the directory, so
    // a look at the beginning of the path would not be enough.
    for (const std::string& path : {std::string("../elsewhere/cam.json"), elsewhere,
                                    std::string("lobby/../../elsewhere/cam.json")}) {
        InstanceControllerImpl controller;
        EXPECT_TRUE(isError(controller.initializeFromFile(path), QXErrc::InvalidArgument)) << path;
        EXPECT_TRUE(controller.getConfigFile().empty());
    }
    // The same file is reachable as an external file, and a refused controller can still be
    // initialised.
    InstanceControllerImpl controller;
    ASSERT_TRUE(isError(controller.initializeFromFile(elsewhere), QXErrc::InvalidArgument));
    EXPECT_TRUE(controller.initializeFromExternalFile(elsewhere));
    // An absolute path is not refused as such; what counts is that it lies inside the instances
    // directory.
    const std::string absoluteInside = instanceFile("cam.json");
    copyFixture("all_flags.json", "cam.json");
    EXPECT_TRUE(InstanceControllerImpl().initializeFromFile(absoluteInside));
}

// A missing file and an unreadable one give different errors. The same controller is used for both
// attempts, which shows that the first failure does not count as an initialisation: the second
// reports LoadFailed and not AlreadyInitialized.
TEST_F(ControllerTest, FileThatCannotBeLoadedFailsTheInitialisation) {
    writeConfig("broken.json", "{ not json");
    InstanceControllerImpl controller;
    EXPECT_TRUE(isError(controller.initializeFromFile("missing.json"), QXErrc::FileNotFound));
    EXPECT_TRUE(test::logCapture().contains(
        plog::debug, "Config file does not exist: " + instanceFile("missing.json")));
    EXPECT_TRUE(isError(controller.initializeFromFile("broken.json"), QXErrc::LoadFailed));
    EXPECT_TRUE(isError(controller.getConfig(), QXErrc::NotInitialized));
}

TEST_F(ControllerTest, SecondInitialisationIsRefused) {
    copyFixture("all_flags.json", "cam.json");
    const auto controller = fromFile("cam.json");
    // Drops what the first initialisation logged, so that the checks below see just the refused
    // calls.
    test::logCapture().clear();
    EXPECT_TRUE(isError(controller->initializeFromFile("cam.json"), QXErrc::AlreadyInitialized));
    EXPECT_TRUE(
        isError(controller->initializeFromExternalFile("cam.json"), QXErrc::AlreadyInitialized));
    // The two file variants refuse silently at this level. The message appears only after
    // initializeFromMemory, so this check has to stand before that call.
    EXPECT_FALSE(test::logCapture().contains(plog::debug, "Instance already initialized."));
    EXPECT_TRUE(isError(controller->initializeFromMemory(test::parseJson("{}")),
                        QXErrc::AlreadyInitialized));
    EXPECT_TRUE(test::logCapture().contains(plog::debug, "Instance already initialized."));
}

// Null and a list are both refused with InvalidArgument, and the controller remains usable: the
// valid map below initialises the same object.
TEST_F(ControllerTest, MemoryInitialisationNeedsAMap) {
    InstanceControllerImpl controller;
    EXPECT_TRUE(isError(controller.initializeFromMemory(nullptr), QXErrc::InvalidArgument));
    EXPECT_TRUE(isError(controller.initializeFromMemory(test::parseJson("[1, 2]")),
                        QXErrc::InvalidArgument));
    EXPECT_TRUE(test::logCapture().contains(plog::debug, "Expected a valid map as configuration."));

    ASSERT_TRUE(controller.initializeFromMemory(test::parseJson(R"({"DisplayName": "Dock"})")));
    EXPECT_EQ(controller.getDisplayName(), "Dock");
    EXPECT_FALSE(controller.isPersistent());
    EXPECT_TRUE(controller.getConfigFile().empty());
    // The map lacks the flags, which would cause a save for a file. Here nothing is written, so
    // the instances directory is never even created.
    EXPECT_FALSE(std::filesystem::exists(instancesDir()));
}

TEST_F(ControllerTest, ExternalFileIsUsedWhereItIs) {
    // Relative to the working directory; the fixture holds every key, so nothing is written.
    InstanceControllerImpl relative;
    ASSERT_TRUE(relative.initializeFromExternalFile(test::fixture("controller", "external.json")));
    EXPECT_EQ(relative.getDisplayName(), "Yard");
    EXPECT_EQ(relative.getInstanceId().toString(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    EXPECT_TRUE(relative.isSystemInstance());
    EXPECT_TRUE(relative.getGroupName().empty());

    // The file lies in a folder named "group", yet the group name stays empty: for external files
    // the folder is not used, although the file name still supplies the display name.
    const std::string path = root_.write("elsewhere/group/yard.json", R"({"Stream": {}})");
    InstanceControllerImpl external;
    ASSERT_TRUE(external.initializeFromExternalFile(path));
    EXPECT_EQ(external.getConfigFile(), path);
    EXPECT_TRUE(external.getGroupName().empty());
    EXPECT_EQ(external.getDisplayName(), "yard");
    // Missing flags are written back to an external file as well.
    EXPECT_EQ(flagAt(*api::util::loadJsonFromDisk(path), "AutoStart"), false);

    // The controller is initialised, so these refusals concern external files as such: name,
    // group, id and the flags tried here cannot be changed through the setters.
    EXPECT_TRUE(isError(external.setDisplayName("Other"), QXErrc::NotSupported));
    EXPECT_TRUE(isError(external.setGroupName("other"), QXErrc::NotSupported));
    EXPECT_TRUE(isError(external.setReadOnly(true), QXErrc::NotSupported));
    EXPECT_TRUE(isError(external.setInstanceUuid(Uuid::randomUuid()), QXErrc::NotSupported));
    EXPECT_TRUE(isError(external.setAutoStart(true), QXErrc::NotSupported));

    // Saves still reach the external file.
    ASSERT_TRUE(external.setConfig(test::parseJson(R"({"Stream": {"fps": 12}})")));
    EXPECT_TRUE(hasKey(api::util::loadJsonFromDisk(path).value()->getChildIfSet("Stream"), "fps"));
}

// The defaults are saved before the solution is looked up, so a failed initialisation can still
// change the file. The generated id stays readable afterwards, which is how the expected log text
// can be built from it.
TEST_F(ControllerTest, UnknownSolutionLeavesTheControllerUninitialised) {
    writeConfig("cam.json", R"({"Solution": "people-counter"})");
    InstanceControllerImpl controller;
    EXPECT_TRUE(isError(controller.initializeFromFile("cam.json"), QXErrc::SolutionNotFound));
    EXPECT_TRUE(test::logCapture().contains(
        plog::warning, "- when checking instance : " + controller.getInstanceId().toString() +
                           " - solution with id : people-counter not found."));
    EXPECT_EQ(flagAt(readConfig("cam.json"), "AutoStart"), false);
    EXPECT_TRUE(isError(controller.getConfig(), QXErrc::NotInitialized));

    // The controller refers to its solution through a weak pointer. Keeping the shared pointer in
    // a local variable holds the solution alive for the checks that follow.
    const auto solution = addSolution("people-counter");
    EXPECT_TRUE(controller.initializeFromFile("cam.json"));
    EXPECT_TRUE(controller.getSolution());
}

// Maps are merged key by key and lists are replaced whole. Stream takes fps 30 from the file and
// keeps codec "h264" from the base, while Zones becomes [3], one element, and not a mix with [1,
// 2].
TEST_F(ControllerTest, ConfigurationLiesOverTheBaseConfiguration) {
    const auto solution = addSolution("sol", R"({"Stream": {"fps": 25, "codec": "h264"},
                                                  "Zones": [1, 2], "Threshold": 0.5})");
    writeConfig("cam.json", R"({"Solution": "sol", "AutoStart": false, "AutoRestart": false,
                                "ReadOnly": false, "SystemInstance": false,
                                "Stream": {"fps": 30}, "Zones": [3]})");
    const auto controller = fromFile("cam.json");
    EXPECT_EQ(controller->getSolution()->lock(), solution);

    const auto config = controller->getConfig().value();
    const auto stream = config->getChildIfSet("Stream");
    EXPECT_EQ(stream->getChildIfSet("fps")->getValue<int>().value(), 30);
    EXPECT_EQ(textAt(stream, "codec"), "h264");
    EXPECT_EQ(config->getChildIfSet("Zones")->getList()->size(), 1U);
    EXPECT_EQ(config->getChildIfSet("Threshold")->getValue<double>().value(), 0.5);
    // The base configuration itself stays as it was.
    EXPECT_EQ(solution->getBaseConfig().value()->getChildIfSet("Zones")->getList()->size(), 2U);

    // The changes are what differs from the base: fps is listed, while the inherited codec and
    // Threshold are not.
    const auto changes = controller->getConfigChanges().value();
    EXPECT_FALSE(hasKey(changes, "Threshold"));
    EXPECT_FALSE(hasKey(changes->getChildIfSet("Stream"), "codec"));
    EXPECT_TRUE(hasKey(changes->getChildIfSet("Stream"), "fps"));
}

// A reload replaces the configuration tree, with the base laid under it again, but does not apply
// the keys to the controller. Level goes from 1 to 2, while AutoStart stays false although the
// file now says true. The id is kept too, even though neither version of the file contains one.
TEST_F(ControllerTest, ReloadReadsTheFileAgainButNotItsKeys) {
    const auto solution = addSolution("sol", R"({"Threshold": 0.5})");
    writeConfig("cam.json", R"({"Solution": "sol", "AutoStart": false, "AutoRestart": false,
                                "ReadOnly": false, "SystemInstance": false, "Level": 1})");
    const auto controller = fromFile("cam.json");
    const Uuid id = controller->getInstanceId();
    writeConfig("cam.json", R"({"Solution": "sol", "AutoStart": true, "AutoRestart": false,
                                "ReadOnly": false, "SystemInstance": false, "Level": 2})");
    ASSERT_TRUE(controller->reloadConfigFromDisk());
    const auto config = controller->getConfig().value();
    EXPECT_EQ(config->getChildIfSet("Level")->getValue<int>().value(), 2);
    EXPECT_TRUE(hasKey(config, "Threshold"));
    EXPECT_FALSE(controller->getAutoStart());
    EXPECT_EQ(controller->getInstanceId(), id);

    // With the file gone, a reload reports the error instead of falling back on the tree in
    // memory.
    std::filesystem::remove(instanceFile("cam.json"));
    EXPECT_TRUE(isError(controller->reloadConfigFromDisk(), QXErrc::FileNotFound));
}

// Saving the defaults is part of the initialisation, so its error is passed on and the controller
// stays uninitialised. The fixture has to lack keys: with all flags present no save would take
// place and the fault would never be reached.
TEST_F(ControllerTest, WriteBackThatCannotBeSavedFailsTheInitialisation) {
    copyFixture("no_keys.json", "cam.json");
    const testing::ScopedFault refused(testing::CoreCall::SaveJsonToDisk, QXErrc::SaveFailed);
    InstanceControllerImpl controller;
    EXPECT_TRUE(isError(controller.initializeFromFile("cam.json"), QXErrc::SaveFailed));
    EXPECT_FALSE(controller.getAutoStart());
    EXPECT_TRUE(isError(controller.getConfig(), QXErrc::NotInitialized));
}

}  // namespace
}  // namespace tavrin::qx
