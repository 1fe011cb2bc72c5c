/*
 * Exercises a solution built on a folder: how base_config.json becomes a name, an id and
 * configuration trees, and how the registries of configuration windows and the export callback
 * behave. Tests of a loaded solution get it from makeSolution() and read the results at once,
 * while those of failures, of the state before initialize() and of the registries construct
 * SolutionImpl themselves. Temporary folders serve the cases that write or break the
 * configuration. Expected log records are looked up in a shared capture, which is emptied before
 * each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qx/errors.h"
#include "qx/kvalue.h"
#include "solution_impl.h"
#include "solution_test_support.h"
#include "test_support.h"

namespace tavrin::qx {
namespace {

namespace fs = std::filesystem;
using test::logCapture;
using test::makeSolution;
using test::solutionFixture;
using test::TempDir;

// The capture is cleared after the preparation, so that lookups and counts of records see only
// what the test itself caused.
class SolutionFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::prepareSolutionTests();
        logCapture().clear();
    }
};

TEST_F(SolutionFolderTest, InitializeReadsTheFolderAndItsBaseConfiguration) {
    const std::string path = solutionFixture("full");
    const auto solution = makeSolution(path);

    EXPECT_EQ(solution->getName(), "Full");
    EXPECT_EQ(solution->getId(), "full-id");
    EXPECT_EQ(solution->getFileName(), "full");
    EXPECT_EQ(solution->getSolutionPath(), path);
    EXPECT_EQ(solution->getInstancePath(), path + "/instances");
    EXPECT_EQ(solution->getScriptFilePath(), "lua/solution.lua");
    ASSERT_NE(solution->modules(), nullptr);
    EXPECT_TRUE(solution->modules()->getObjectKeys().empty());
    EXPECT_TRUE(logCapture().contains(plog::verbose, "Creating solution from " + path));
    EXPECT_TRUE(logCapture().contains(
        plog::debug, "Initializing solution from " + path + ": name = Full, id = full-id"));

    const auto base = solution->getBaseConfig();
    // There are two layers to check: the result may hold an error, and a result without one may
    // still hold a null pointer, as it does before initialize().
    ASSERT_TRUE(base && *base);
    EXPECT_EQ((*base)->getChildIfSet("Camera")->getChildIfSet("fps")->getValueOr<int>(0), 25);

    const auto root = solution->config();
    ASSERT_NE(root, nullptr);
    // The tree's value is read under its read lock, which is held to the end of the test.
    const auto lock = root->getReadLock();
    // This compares contents and the next check compares pointers: the tree starts out equal to
    // the base configuration but is a separate object.
    EXPECT_EQ(*root->getValue(), **base);
    EXPECT_NE(root->getValue(), *base) << "the tree and the base configuration are two objects";
}

TEST_F(SolutionFolderTest, NameAndIdFallBackToTheRealFolderName) {
    TempDir links;
    const fs::path alias = links.path() / "alias";
    fs::create_directory_symlink(solutionFixture("no_script"), alias);
    TempDir numbers;
    // Values of the wrong type, here a number and a boolean, count as absent, so this folder's own
    // name is expected for both.
    numbers.write("base_config.json", R"({"SolutionName": 7, "SolutionId": true})");

    struct Case {
        std::string path;
        std::string expected;
    };
    // The link is followed to its target: "alias" and "alias/" both give "no_script", and the
    // trailing separator does not produce an empty name.
    const std::vector<Case> cases = {
        {test::fixture("solution", "no_script"), "no_script"},
        {alias.string(), "no_script"},
        {alias.string() + "/", "no_script"},
        {numbers.path().string(), numbers.path().filename().string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto solution = makeSolution(c.path);
        EXPECT_EQ(solution->getName(), c.expected);
        EXPECT_EQ(solution->getId(), c.expected);
        EXPECT_EQ(solution->getFileName(), c.expected);
        EXPECT_EQ(solution->getSolutionPath(), c.path) << "the path is kept as given";
    }
}

TEST_F(SolutionFolderTest, APathEndingInASeparatorDoublesItInTheInstancePath) {
    const std::string path = solutionFixture("full") + "/";
    SolutionImpl solution(path);
    // The path is joined as given, so one ending in "full/" yields "full//instances". No
    // initialize() is needed for this.
    EXPECT_EQ(solution.getInstancePath(), path + "/instances");
}

TEST_F(SolutionFolderTest, BrokenFoldersFailToInitializeWithTheLoadersError) {
    TempDir empty;
    TempDir invalid;
    invalid.write("base_config.json", "{ not json");
    // What a broken folder should report. For a missing file initialize() says FileNotFound but
    // hasValidBaseConfig() says BaseConfigMissing; for a malformed file both say LoadFailed.
    struct Case {
        std::string path;
        QXErrc initialize;
        bool validPath;
        QXErrc validBaseConfig;
        std::string fileName;
    };
    // The third path names a folder that does not exist and ends in a separator. It is the one
    // case where the path check fails too, and its file name is empty.
    const std::vector<Case> cases = {
        {empty.path().string(), QXErrc::FileNotFound, true, QXErrc::BaseConfigMissing,
         empty.path().filename().string()},
        {invalid.path().string(), QXErrc::LoadFailed, true, QXErrc::LoadFailed,
         invalid.path().filename().string()},
        {empty.file("missing/"), QXErrc::FileNotFound, false, QXErrc::BaseConfigMissing, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SolutionImpl solution(c.path);
        const auto initialized = solution.initialize();
        ASSERT_FALSE(initialized);
        EXPECT_EQ(initialized.error(), make_error_code(c.initialize));
        EXPECT_EQ(solution.getFileName(), c.fileName);
        // The fallback to the folder name belongs to a successful initialize(): after a failure
        // the name and id stay empty even where the file name is known.
        EXPECT_EQ(solution.getName(), "");
        EXPECT_EQ(solution.getId(), "");
        const auto validPath = solution.hasValidSolutionPath();
        EXPECT_EQ(validPath.has_value(), c.validPath);
        if (!c.validPath) {
            EXPECT_EQ(validPath.error(), make_error_code(QXErrc::NotFound));
        }
        EXPECT_EQ(solution.hasValidBaseConfig().error(), make_error_code(c.validBaseConfig));
    }
}

TEST_F(SolutionFolderTest, AFailedInitializeRunsAgainOnceTheFolderIsFixed) {
    TempDir folder;
    SolutionImpl solution(folder.path().string());
    ASSERT_FALSE(solution.initialize());
    folder.write("base_config.json", R"({"SolutionName": "Late"})");
    // The earlier failure must not mark the object as initialised, or this call would return
    // without reading the file written since.
    ASSERT_TRUE(solution.initialize());
    EXPECT_EQ(solution.getName(), "Late");
    EXPECT_TRUE(solution.hasValidBaseConfig());
}

TEST_F(SolutionFolderTest, ASecondInitializeChangesNothing) {
    TempDir folder;
    folder.write("base_config.json", R"({"SolutionName": "First"})");
    const auto solution = makeSolution(folder.path().string());
    // Both pointers are kept to compare identity later: a second initialize() that rebuilt equal
    // trees would still break callers holding the old ones.
    auto* modules = solution->modules();
    const auto base = *solution->getBaseConfig();

    folder.write("base_config.json", R"({"SolutionName": "Second"})");
    // Repeating the call is a success, not an error, although the file on disk now says "Second".
    EXPECT_TRUE(solution->initialize());
    EXPECT_EQ(solution->getName(), "First");
    EXPECT_EQ(solution->modules(), modules);
    EXPECT_EQ(*solution->getBaseConfig(), base);
}

TEST_F(SolutionFolderTest, TheBaseConfigurationIsSharedWithEveryCaller) {
    const auto solution = makeSolution(solutionFixture("full"));
    const pKValue first = *solution->getBaseConfig();
    // The entry goes in through the first pointer and is read through the second. Callers get the
    // live object and not a copy, so a change by one is seen by the others.
    first->getMap()->insert_or_assign("Added", std::make_shared<KValue>(std::string("yes")));
    const pKValue second = *solution->getBaseConfig();
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->getChildIfSet("Added")->getValueOr<std::string>(""), "yes");
}

TEST_F(SolutionFolderTest, BeforeInitializeTheTreesAreAbsent) {
    SolutionImpl solution(solutionFixture("full"));
    EXPECT_EQ(solution.config(), nullptr);
    EXPECT_EQ(solution.config("Camera"), nullptr);
    EXPECT_EQ(solution.state(), nullptr);
    EXPECT_EQ(solution.state("presets"), nullptr);
    EXPECT_EQ(solution.modules(), nullptr);
    // The result itself is a success here and only the pointer inside is null, so testing the
    // result alone is not enough before dereferencing.
    ASSERT_TRUE(solution.getBaseConfig());
    EXPECT_EQ(*solution.getBaseConfig(), nullptr);
}

TEST_F(SolutionFolderTest, TreesAndPresetsAfterInitialize) {
    const auto solution = makeSolution(solutionFixture("full"));
    {
        const auto camera = solution->config("Camera");
        // The inner scope releases this lock before the state tree is locked for writing below.
        const auto lock = camera->getReadLock();
        EXPECT_EQ(camera->getValue()->getChildIfSet("fps")->getValueOr<int>(0), 25);
    }
    {
        const auto state = solution->state("presets");
        const auto lock = state->getWriteLock();
        ASSERT_TRUE(state->set("/", KValue(KValue::Map{})));
    }
    // With "presets" set to an empty map, names without an entry, and the empty name too, give a
    // present but empty result instead of an error.
    for (const std::string name : {"", "day", "night"}) {
        const auto presets = solution->getPresetConfig(name);
        ASSERT_TRUE(presets);
        EXPECT_TRUE(presets->empty());
    }
}

TEST_F(SolutionFolderTest, TheUiCallbackRegistryBelongsToTheSolution) {
    SolutionImpl solution(solutionFixture("full"));
    // The registry is there from construction on, without initialize().
    ASSERT_NE(solution.uiCallback(), nullptr);
    solution.uiCallback()->registerHandler("e", "n",
                                           [](const std::string&, const pKValue& v) { return v; });
    EXPECT_TRUE(solution.uiCallback()->hasEventHandlers("e"));
}

// ---- configuration windows and the export-configuration callback ----

ui::configMenuHandler answering(const std::string& answer) {
    // The answer is captured by copy, because the handler outlives the argument it was made from.
    return [answer](const std::string&, const std::string&, const std::string&) {
        return std::make_shared<KValue>(answer);
    };
}

std::string answerOf(const iface::configEntry& entry) {
    return entry.handler("", "", "")->getValueOr<std::string>("");
}

TEST_F(SolutionFolderTest, ConfigWindowsAreAddedOnceAndListedInNameOrder) {
    SolutionImpl solution(solutionFixture("full"));
    EXPECT_TRUE(solution.getConfigWindows().empty());

    EXPECT_TRUE(solution.addConfigWindow("w", "a", "b", answering("first")));
    EXPECT_TRUE(logCapture().contains(plog::debug, "Adding ConfigWindow handler for w"));
    // A taken name is refused and the first entry stays whole: the checks below still find the
    // texts "a" and "b" and the answer "first".
    EXPECT_FALSE(solution.addConfigWindow("w", "c", "d", answering("second")));
    EXPECT_TRUE(
        logCapture().contains(plog::error, "ConfigWindow handler with name w already exists!"));

    const auto window = solution.getConfigWindow("w");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->name, "w");
    EXPECT_EQ(window->text1, "a");
    EXPECT_EQ(window->text2, "b");
    EXPECT_EQ(answerOf(*window), "first");

    // Added in the order w, b, a and listed as a, b, w, so the order comes from the names and not
    // from the insertion.
    EXPECT_TRUE(solution.addConfigWindow("b", "", "", answering("b")));
    EXPECT_TRUE(solution.addConfigWindow("a", "", "", answering("a")));
    std::vector<std::string> names;
    for (const auto& entry : solution.getConfigWindows()) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "w"}));
}

TEST_F(SolutionFolderTest, RemovingAConfigWindowWorksOnce) {
    SolutionImpl solution(solutionFixture("full"));
    ASSERT_TRUE(solution.addConfigWindow("w", "a", "b", answering("w")));

    EXPECT_TRUE(solution.removeConfigWindow("w"));
    EXPECT_TRUE(logCapture().contains(plog::debug, "Removing ConfigWindow handler for w"));
    // Removing an unknown name returns false and logs a warning, whereas adding a duplicate logs
    // an error.
    EXPECT_FALSE(solution.removeConfigWindow("w"));
    EXPECT_TRUE(
        logCapture().contains(plog::warning, "ConfigWindow handler with name w does not exist!"));
    EXPECT_EQ(solution.getConfigWindow("w").error(), make_error_code(QXErrc::NotFound));
    EXPECT_TRUE(solution.getConfigWindows().empty());
}

TEST_F(SolutionFolderTest, TheExportCallbackIsReplacedWholeAndUnregisteringLeavesANoOp) {
    SolutionImpl solution(solutionFixture("full"));
    // Nothing is registered yet, but the callback can already be called; an empty std::function
    // would throw std::bad_function_call here.
    solution.getExportConfigCallback()();

    std::vector<std::string> calls;
    EXPECT_TRUE(solution.registerExportConfigCallback([&] { calls.push_back("first"); }));
    EXPECT_TRUE(solution.registerExportConfigCallback([&] { calls.push_back("second"); }));
    solution.getExportConfigCallback()();
    // A single entry shows that the second registration replaced the first instead of being
    // chained to it.
    EXPECT_EQ(calls, std::vector<std::string>{"second"});
    EXPECT_EQ(logCapture().count(plog::debug, "Registering export config callback"), 2U);

    EXPECT_TRUE(solution.unregisterExportConfigCallback());
    // Unregistering with nothing registered succeeds and is logged as well, which gives the count
    // of 2 below.
    EXPECT_TRUE(solution.unregisterExportConfigCallback());
    EXPECT_EQ(logCapture().count(plog::debug, "Unregistering export config callback"), 2U);
    const auto callback = solution.getExportConfigCallback();
    // Callers get a callable no-op rather than an empty function, and calling it leaves the
    // recorded calls unchanged.
    ASSERT_TRUE(callback);
    callback();
    EXPECT_EQ(calls, std::vector<std::string>{"second"});
}

TEST_F(SolutionFolderTest, AnEmptyExportCallbackIsStoredAsGiven) {
    SolutionImpl solution(solutionFixture("full"));
    EXPECT_TRUE(solution.registerExportConfigCallback(std::function<void()>()));
    // An empty function is not swapped for the no-op, so after such a registration the result must
    // be tested before it is called.
    EXPECT_FALSE(solution.getExportConfigCallback());
}

// A callable whose destruction calls back into the solution, as a script closure does when it
// enters its Lua state to release its reference: it must not find the solution's lock held.
class ReentrantOnRelease {
public:
    explicit ReentrantOnRelease(SolutionImpl& solution)
        : release_(std::make_shared<Release>(solution)) {}
    // This overload fits a window handler and the one without parameters an export callback, so
    // one type serves both registries.
    pKValue operator()(const std::string&, const std::string&, const std::string&) const {
        return nullptr;
    }
    void operator()() const {}

private:
    // std::function copies its target, so the copies share one Release through the shared_ptr. Its
    // destructor runs once, when the last copy goes, and that is the moment under test.
    struct Release {
        explicit Release(SolutionImpl& target) : solution(target) {}
        ~Release() {
            (void)solution.getConfigWindows();
            (void)solution.getExportConfigCallback();
        }
        SolutionImpl& solution;
    };
    std::shared_ptr<Release> release_;
};

TEST_F(SolutionFolderTest, DroppedClosuresAreReleasedOutsideTheSolutionsLock) {
    // Four ways for a closure to lose its last owner. The refused window is the odd one: its
    // handler is never stored, so the argument itself must be released outside the lock.
    const std::vector<std::pair<std::string, std::function<void(SolutionImpl&)>>> cases = {
        {"removed window", [](SolutionImpl& s) { s.removeConfigWindow("w"); }},
        {"refused window",
         [](SolutionImpl& s) { s.addConfigWindow("w", "", "", ReentrantOnRelease(s)); }},
        {"replaced callback", [](SolutionImpl& s) { s.registerExportConfigCallback([] {}); }},
        {"unregistered callback", [](SolutionImpl& s) { s.unregisterExportConfigCallback(); }},
    };
    for (const auto& [name, drop] : cases) {
        SCOPED_TRACE(name);
        const auto solution = std::make_shared<SolutionImpl>(solutionFixture("full"));
        // Each case starts with "w" taken and a callback registered, so that there is something to
        // drop and the second "w" is refused.
        ASSERT_TRUE(solution->addConfigWindow("w", "", "", ReentrantOnRelease(*solution)));
        ASSERT_TRUE(solution->registerExportConfigCallback(ReentrantOnRelease(*solution)));
        // No check follows, because the case passes by returning: the destructor has then
        // re-entered the solution without getting stuck on its lock.
        drop(*solution);
    }
}

TEST_F(SolutionFolderTest, WindowsAndTheExportCallbackTolerateConcurrentUse) {
    SolutionImpl solution(solutionFixture("full"));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            for (const auto& entry : solution.getConfigWindows()) {
                // Each handler answers with the name it was added under, so an entry mixed from
                // two windows would show up here.
                EXPECT_EQ(answerOf(entry), entry.name);
            }
            (void)solution.getConfigWindow("0");
            // This may run the registered lambda or the no-op left by unregistering; both can be
            // called, so the reader needs no test for empty.
            solution.getExportConfigCallback()();
        }
    });
    for (int round = 0; round < 200; ++round) {
        // Five names rotate, and the removal trails the adding by three rounds: round 0 adds "0",
        // round 3 removes it and round 5 adds it again. The reader thus meets a list that keeps
        // growing and shrinking.
        const std::string name = std::to_string(round % 5);
        solution.addConfigWindow(name, "", "", answering(name));
        solution.registerExportConfigCallback([] {});
        solution.removeConfigWindow(std::to_string((round + 2) % 5));
        solution.unregisterExportConfigCallback();
    }
    // The reader uses the solution by reference, so it has to be told to finish and be joined
    // before the solution goes out of scope.
    done = true;
    reader.join();
}

}  // namespace
}  // namespace tavrin::qx
