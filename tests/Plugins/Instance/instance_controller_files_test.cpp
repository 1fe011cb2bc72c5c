#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "instance_controller_impl.h"
#include "instance_controller_test_support.h"
#include "qx/instance_controller_registry.h"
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

// A configuration file with every flag, so that initialisation writes nothing back.
std::string configWith(const std::string& displayName, const std::string& extra = "") {
    std::string json = R"({"AutoStart": false, "AutoRestart": false, "ReadOnly": false,
                          "SystemInstance": false)";
    if (!displayName.empty()) {
        json += R"(, "DisplayName": ")" + displayName + "\"";
    }
    return json + extra + "}";
}

class ControllerFilesTest : public ControllerTest {
protected:
    // Makes the controller's file lobby/cam.json with the display name "cam".
    std::unique_ptr<InstanceControllerImpl> lobbyCamera() {
        writeConfig("lobby/cam.json", configWith("cam"));
        return fromFile("lobby/cam.json");
    }
};

// ---- Display names ------------------------------------------------------------------------

TEST_F(ControllerFilesTest, NewDisplayNameRenamesTheFileWithinItsGroup) {
    const auto controller = lobbyCamera();
    ASSERT_TRUE(controller->setDisplayName("door"));
    EXPECT_EQ(controller->getDisplayName(), "door");
    EXPECT_EQ(controller->getConfigFile(), "lobby/door.json");
    EXPECT_FALSE(instanceFileExists("lobby/cam.json"));
    EXPECT_EQ(textAt(readConfig("lobby/door.json"), "DisplayName"), "door");
    EXPECT_EQ(textAt(controller->getConfig().value(), "DisplayName"), "door");
}

TEST_F(ControllerFilesTest, TakenFileNamesFallBackToTheId) {
    const auto controller = lobbyCamera();
    const std::string id = controller->getInstanceId().toString();

    writeConfig("lobby/door.json", configWith("door"));
    ASSERT_TRUE(controller->setDisplayName("door"));
    EXPECT_EQ(controller->getConfigFile(), "lobby/" + id + ".json");
    EXPECT_EQ(textAt(readConfig("lobby/door.json"), "DisplayName"), "door");

    // The name is taken and so is the id (by the controller's own file).
    writeConfig("lobby/gate.json", configWith("gate"));
    ASSERT_TRUE(controller->setDisplayName("gate"));
    EXPECT_EQ(controller->getConfigFile(), "lobby/" + id + "_gate.json");
}

TEST_F(ControllerFilesTest, EmptyDisplayNameBecomesTheIdText) {
    const auto controller = lobbyCamera();
    const std::string id = controller->getInstanceId().toString();
    ASSERT_TRUE(controller->setDisplayName(""));
    EXPECT_EQ(controller->getDisplayName(), id);
    EXPECT_EQ(controller->getConfigFile(), "lobby/" + id + ".json");
    EXPECT_EQ(textAt(readConfig("lobby/" + id + ".json"), "DisplayName"), id);

    ASSERT_TRUE(controller->setDisplayName("cam"));
    writeConfig("lobby/" + id + ".json", "{}");
    ASSERT_TRUE(controller->setDisplayName(""));
    EXPECT_EQ(controller->getConfigFile(), "lobby/" + id + "_" + id + ".json");
}

TEST_F(ControllerFilesTest, SameDisplayNameWritesNothing) {
    const auto controller = lobbyCamera();
    std::filesystem::remove(instanceFile("lobby/cam.json"));
    EXPECT_TRUE(controller->setDisplayName("cam"));
    EXPECT_FALSE(instanceFileExists("lobby/cam.json"));
}

TEST_F(ControllerFilesTest, DisplayNameOfAControllerWithoutFileStaysInMemory) {
    const auto controller = fromMemory(configWith("cam"));
    ASSERT_TRUE(controller->setDisplayName("door"));
    EXPECT_EQ(controller->getDisplayName(), "door");
    EXPECT_EQ(textAt(controller->getConfig().value(), "DisplayName"), "door");
    EXPECT_TRUE(controller->getConfigFile().empty());
    EXPECT_FALSE(std::filesystem::exists(instancesDir()));
}

TEST_F(ControllerFilesTest, FailedSaveKeepsTheNewDisplayNameAndTheOldFile) {
    const auto controller = lobbyCamera();
    const testing::ScopedFault refused(testing::CoreCall::SaveJsonToDisk, QXErrc::SaveFailed);
    EXPECT_TRUE(isError(controller->setDisplayName("door"), QXErrc::SaveFailed));
    EXPECT_EQ(controller->getDisplayName(), "door");
    EXPECT_EQ(textAt(controller->getConfig().value(), "DisplayName"), "door");
    EXPECT_EQ(controller->getConfigFile(), "lobby/cam.json");
    EXPECT_EQ(textAt(readConfig("lobby/cam.json"), "DisplayName"), "cam");
}

TEST_F(ControllerFilesTest, MissingFileCannotBeMoved) {
    const auto controller = lobbyCamera();
    std::filesystem::remove(instanceFile("lobby/cam.json"));
    EXPECT_TRUE(isError(controller->setGroupName("hall"), QXErrc::FileNotFound));
    EXPECT_TRUE(test::logCapture().contains(
        plog::error, "Can't find configuration at " + instancesDir() + "/lobby/cam.json"));
    EXPECT_EQ(controller->getGroupName(), "hall");
    EXPECT_EQ(controller->getConfigFile(), "lobby/cam.json");
}

// ---- Groups -------------------------------------------------------------------------------

TEST_F(ControllerFilesTest, NewGroupMovesTheFileAndRemovesTheEmptiedFolder) {
    const auto controller = lobbyCamera();
    ASSERT_TRUE(controller->setGroupName("hall"));
    EXPECT_EQ(controller->getConfigFile(), "hall/cam.json");
    EXPECT_TRUE(instanceFileExists("hall/cam.json"));
    EXPECT_FALSE(instanceFileExists("lobby"));

    ASSERT_TRUE(controller->setGroupName(""));
    EXPECT_EQ(controller->getConfigFile(), "cam.json");
    EXPECT_TRUE(instanceFileExists("cam.json"));
    EXPECT_FALSE(instanceFileExists("hall"));
}

TEST_F(ControllerFilesTest, OccupiedDestinationKeepsTheFileWhereItIs) {
    const auto controller = lobbyCamera();
    writeConfig("hall/cam.json", "{}");
    EXPECT_TRUE(isError(controller->setGroupName("hall"), QXErrc::FileExists));
    EXPECT_TRUE(test::logCapture().contains(
        plog::error,
        "Destination configuration file already exists: " + instancesDir() + "/hall/cam.json"));
    EXPECT_EQ(controller->getGroupName(), "hall");
    EXPECT_EQ(controller->getConfigFile(), "lobby/cam.json");
    EXPECT_TRUE(instanceFileExists("lobby/cam.json"));
}

TEST_F(ControllerFilesTest, GroupNameFollowsTheCharacterRuleAndIgnoresReadOnly) {
    const auto controller = lobbyCamera();
    EXPECT_TRUE(isError(controller->setGroupName("../up"), QXErrc::InvalidArgument));
    EXPECT_EQ(controller->getGroupName(), "lobby");

    ASSERT_TRUE(controller->setReadOnly(true));
    EXPECT_TRUE(controller->setGroupName("hall"));
    EXPECT_TRUE(instanceFileExists("hall/cam.json"));
}

TEST_F(ControllerFilesTest, GroupOfAControllerWithoutFileMovesNothing) {
    const auto controller = fromMemory(configWith("cam"));
    ASSERT_TRUE(controller->setGroupName("hall"));
    EXPECT_EQ(controller->getGroupName(), "hall");
    EXPECT_FALSE(std::filesystem::exists(instancesDir()));
}

// A display name read from the configuration names a file only when it passes the character
// rule, so the file never leaves its group folder.
TEST_F(ControllerFilesTest, UnsafeDisplayNameFromTheConfigurationNeverNamesAFile) {
    writeConfig("lobby/cam.json", configWith("../../escaped"));
    const auto controller = fromFile("lobby/cam.json");
    EXPECT_EQ(controller->getDisplayName(), "../../escaped");
    ASSERT_TRUE(controller->setGroupName("hall"));
    EXPECT_EQ(controller->getConfigFile(),
              "hall/" + controller->getInstanceId().toString() + ".json");
    EXPECT_FALSE(std::filesystem::exists(root_.file("escaped.json")));
}

// ---- Read-only, persistence and saving ----------------------------------------------------

TEST_F(ControllerFilesTest, ReadOnlyCanBeClearedOutsideDevelopmentMode) {
    copyFixture("read_only.json", "locked.json");
    const auto controller = fromFile("locked.json");
    ASSERT_TRUE(controller->getReadOnly());
    ASSERT_TRUE(controller->setReadOnly(false));
    EXPECT_FALSE(controller->getReadOnly());
    EXPECT_EQ(flagAt(readConfig("locked.json"), "ReadOnly"), false);
    EXPECT_EQ(flagAt(controller->getConfig().value(), "ReadOnly"), false);
}

TEST_F(ControllerFilesTest, FailedSaveKeepsTheOldReadOnlyFlag) {
    const auto controller = lobbyCamera();
    const testing::ScopedFault refused(testing::CoreCall::SaveJsonToDisk, QXErrc::SaveFailed);
    EXPECT_TRUE(isError(controller->setReadOnly(true), QXErrc::SaveFailed));
    EXPECT_FALSE(controller->getReadOnly());
    EXPECT_EQ(flagAt(controller->getConfig().value(), "ReadOnly"), true);
}

TEST_F(ControllerFilesTest, NotPersistentDeletesTheFileAndItsEmptiedFolder) {
    writeConfig("cam.json", configWith("cam"));
    const auto controller = fromFile("cam.json");
    ASSERT_TRUE(controller->setPersistent(false));
    EXPECT_FALSE(controller->isPersistent());
    EXPECT_TRUE(controller->getConfigFile().empty());
    // The instances directory held nothing else.
    EXPECT_FALSE(std::filesystem::exists(instancesDir()));

    EXPECT_TRUE(controller->save());
    EXPECT_TRUE(controller->setReadOnly(true));
    EXPECT_FALSE(std::filesystem::exists(instancesDir()));
}

TEST_F(ControllerFilesTest, DeletingAMissingFileFails) {
    const auto controller = lobbyCamera();
    writeConfig("lobby/other.json", "{}");
    std::filesystem::remove(instanceFile("lobby/cam.json"));
    EXPECT_TRUE(isError(controller->setPersistent(false), QXErrc::FileNotFound));
    EXPECT_TRUE(test::logCapture().contains(plog::debug, "Config file does not exist"));
    EXPECT_FALSE(controller->isPersistent());
    EXPECT_EQ(controller->getConfigFile(), "lobby/cam.json");
}

TEST_F(ControllerFilesTest, ExternalFileIsNeverDeleted) {
    const std::string path = root_.write("elsewhere/yard.json", configWith("yard"));
    InstanceControllerImpl controller;
    ASSERT_TRUE(controller.initializeFromExternalFile(path));
    EXPECT_TRUE(isError(controller.setPersistent(false), QXErrc::NotSupported));
    EXPECT_FALSE(controller.isPersistent());
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(ControllerFilesTest, PersistentNamesAFreeFileAndNeverOverwrites) {
    const auto controller = fromMemory(configWith("cam"));
    const std::string id = controller->getInstanceId().toString();
    ASSERT_TRUE(controller->setGroupName("lobby"));

    writeConfig("lobby/cam.json", R"({"Owner": "another instance"})");
    ASSERT_TRUE(controller->setPersistent(true));
    EXPECT_EQ(controller->getConfigFile(), "lobby/" + id + ".json");
    EXPECT_EQ(textAt(readConfig("lobby/" + id + ".json"), "DisplayName"), "cam");
    EXPECT_EQ(textAt(readConfig("lobby/cam.json"), "Owner"), "another instance");

    ASSERT_TRUE(controller->setPersistent(false));
    writeConfig("lobby/" + id + ".json", R"({"Owner": "another instance"})");
    writeConfig("lobby/" + id + "_cam.json", R"({"Owner": "another instance"})");
    EXPECT_TRUE(isError(controller->setPersistent(true), QXErrc::FileExists));
    EXPECT_TRUE(test::logCapture().contains(
        plog::error, "Destination configuration file already exists: " + instancesDir() +
                         "/lobby/" + id + "_cam.json"));
    EXPECT_FALSE(controller->isPersistent());
    EXPECT_TRUE(controller->getConfigFile().empty());
    EXPECT_EQ(textAt(readConfig("lobby/" + id + "_cam.json"), "Owner"), "another instance");
}

TEST_F(ControllerFilesTest, SaveWritesOnlyWhatDiffersFromTheBase) {
    const auto solution = addSolution("sol", R"({"Threshold": 0.5, "Stream": {"fps": 25}})");
    writeConfig("cam.json", configWith("cam", R"(, "Solution": "sol", "Stream": {"fps": 30})"));
    const auto controller = fromFile("cam.json");
    ASSERT_TRUE(controller->save());
    const auto saved = readConfig("cam.json");
    EXPECT_FALSE(hasKey(saved, "Threshold"));
    EXPECT_EQ(saved->getChildIfSet("Stream")->getChildIfSet("fps")->getValue<int>().value(), 30);
    EXPECT_EQ(textAt(saved, "Solution"), "sol");
}

TEST_F(ControllerFilesTest, ChangesLoseTheirRunTimeValues) {
    const auto controller = fromMemory(configWith("cam", R"(, "__cache": 1,
                                                         "Stream": {"__frame": 2, "fps": 3})"));
    const auto changes = controller->getConfigChanges().value();
    EXPECT_FALSE(hasKey(changes, "__cache"));
    EXPECT_FALSE(hasKey(changes->getChildIfSet("Stream"), "__frame"));
    EXPECT_TRUE(hasKey(changes->getChildIfSet("Stream"), "fps"));
    // The live configuration loses them too.
    EXPECT_FALSE(hasKey(controller->getConfig().value(), "__cache"));
}

// ---- Configuration, id and solution -------------------------------------------------------

TEST_F(ControllerFilesTest, SetConfigNeedsAMap) {
    const auto controller = lobbyCamera();
    const auto before = readConfig("lobby/cam.json");
    EXPECT_TRUE(isError(controller->setConfig(nullptr), QXErrc::InvalidArgument));
    EXPECT_TRUE(isError(controller->setConfig(test::parseJson("[1]")), QXErrc::InvalidArgument));
    EXPECT_TRUE(isError(controller->setConfig(test::parseJson("true")), QXErrc::InvalidArgument));
    EXPECT_EQ(*readConfig("lobby/cam.json"), *before);
}

TEST_F(ControllerFilesTest, SetConfigReadsTheKeysAgainButKeepsTheId) {
    const auto controller = lobbyCamera();
    const Uuid id = controller->getInstanceId();
    ASSERT_TRUE(controller->setConfig(
        test::parseJson(R"({"DisplayName": "door", "ReadOnly": true, "InstanceId": ")" +
                        Uuid::randomUuid().toString() + R"(", "Level": 4})")));
    EXPECT_EQ(controller->getInstanceId(), id);
    EXPECT_EQ(controller->getDisplayName(), "door");
    EXPECT_TRUE(controller->getReadOnly());
    // The file keeps its name; the missing flags were written back.
    const auto saved = readConfig("lobby/cam.json");
    EXPECT_EQ(textAt(saved, "DisplayName"), "door");
    EXPECT_EQ(flagAt(saved, "AutoStart"), false);

    api::setDevMode(true);
    ASSERT_TRUE(controller->setConfig(test::parseJson(R"({"DisplayName": "door"})")));
    EXPECT_EQ(controller->getInstanceId(), id);
    EXPECT_FALSE(hasKey(readConfig("lobby/cam.json"), "InstanceId"));
}

TEST_F(ControllerFilesTest, SetConfigWithAnUnknownSolutionFailsAfterTheFlags) {
    const auto controller = lobbyCamera();
    EXPECT_TRUE(isError(
        controller->setConfig(test::parseJson(R"({"AutoRestart": true, "Solution": "unknown"})")),
        QXErrc::SolutionNotFound));
    EXPECT_TRUE(controller->getAutoRestart());
    EXPECT_EQ(textAt(controller->getConfig().value(), "Solution"), "unknown");
}

TEST_F(ControllerFilesTest, NewIdIsSavedAndRemappedInTheRegistry) {
    writeConfig("cam.json", configWith("cam"));
    const auto controller = std::make_shared<InstanceControllerImpl>();
    ASSERT_TRUE(controller->initializeFromFile("cam.json"));
    const Uuid oldId = controller->getInstanceId();
    ASSERT_TRUE(InstanceControllerRegistry::add(controller));

    EXPECT_TRUE(isError(controller->setInstanceUuid(Uuid()), QXErrc::InvalidArgument));
    const Uuid newId = Uuid::randomUuid();
    ASSERT_TRUE(controller->setInstanceUuid(newId));
    EXPECT_EQ(controller->getInstanceId(), newId);
    EXPECT_EQ(textAt(readConfig("cam.json"), "InstanceId"), newId.toString());
    EXPECT_EQ(controller->getConfigFile(), "cam.json");
    EXPECT_EQ(InstanceControllerRegistry::get(newId).value(), controller);
    EXPECT_FALSE(InstanceControllerRegistry::get(oldId));

    // Another live controller holds the id: refused, nothing changes.
    const auto other = std::make_shared<InstanceControllerImpl>();
    ASSERT_TRUE(other->initializeFromMemory(test::parseJson(configWith("other"))));
    ASSERT_TRUE(InstanceControllerRegistry::add(other));
    EXPECT_TRUE(
        isError(controller->setInstanceUuid(other->getInstanceId()), QXErrc::AlreadyExists));
    EXPECT_EQ(controller->getInstanceId(), newId);
}

TEST_F(ControllerFilesTest, NewIdIsAcceptedWhenTheRegistryDoesNotKnowTheController) {
    const auto controller = lobbyCamera();
    const Uuid newId = Uuid::randomUuid();
    ASSERT_TRUE(controller->setInstanceUuid(newId));
    EXPECT_EQ(textAt(readConfig("lobby/cam.json"), "InstanceId"), newId.toString());
}

TEST_F(ControllerFilesTest, NewSolutionIsSavedAndItsBaseMerged) {
    const auto first = addSolution("first", R"({"Threshold": 0.5})");
    const auto second = addSolution("second", R"({"Zones": [1]})");
    writeConfig("cam.json", configWith("cam", R"(, "Solution": "first")"));
    const auto controller = fromFile("cam.json");
    const auto manager = controller->getSolutionManagerOrCreate(true).value();

    ASSERT_TRUE(controller->setSolution(second));
    EXPECT_EQ(controller->getSolution()->lock(), second);
    EXPECT_TRUE(isError(controller->getSolutionManager(), QXErrc::NotFound));
    const auto config = controller->getConfig().value();
    EXPECT_EQ(textAt(config, "Solution"), "second");
    EXPECT_TRUE(hasKey(config, "Zones"));
    EXPECT_FALSE(hasKey(config, "Threshold"));
    const auto saved = readConfig("cam.json");
    EXPECT_EQ(textAt(saved, "Solution"), "second");
    EXPECT_FALSE(hasKey(saved, "Zones"));
}

TEST_F(ControllerFilesTest, SolutionCannotChangeWhileLoadedOrToADeadOne) {
    const auto controller = lobbyCamera();
    std::weak_ptr<iface::Solution> dead;
    {
        const auto gone = std::make_shared<test::RecordingSolution>("gone");
        dead = gone;
    }
    EXPECT_TRUE(isError(controller->setSolution(dead), QXErrc::InvalidArgument));

    const auto solution = addSolution("sol");
    ASSERT_TRUE(controller->loadInstance());
    EXPECT_TRUE(isError(controller->setSolution(solution), QXErrc::InstanceLoaded));
    EXPECT_TRUE(isError(controller->getSolution(), QXErrc::NoSolution));
}

TEST_F(ControllerFilesTest, FlagSettersPersistAndSkipUnchangedValues) {
    const auto controller = lobbyCamera();
    ASSERT_TRUE(controller->setAutoRestart(true));
    EXPECT_TRUE(controller->getAutoRestart());
    EXPECT_EQ(flagAt(readConfig("lobby/cam.json"), "AutoRestart"), true);

    std::filesystem::remove(instanceFile("lobby/cam.json"));
    EXPECT_TRUE(controller->setAutoRestart(true));
    EXPECT_TRUE(controller->setAutoStart(false));
    EXPECT_TRUE(controller->setReadOnly(false));
    EXPECT_FALSE(instanceFileExists("lobby/cam.json"));

    const testing::ScopedFault refused(testing::CoreCall::SaveJsonToDisk, QXErrc::SaveFailed);
    EXPECT_TRUE(isError(controller->setAutoRestart(false), QXErrc::SaveFailed));
    EXPECT_TRUE(controller->getAutoRestart());
    EXPECT_EQ(flagAt(controller->getConfig().value(), "AutoRestart"), false);
}

}  // namespace
}  // namespace tavrin::qx
