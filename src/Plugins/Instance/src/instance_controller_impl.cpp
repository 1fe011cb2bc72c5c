/*
 * Owns one instance from its configuration to its unloading. An initialise call fills the
 * configuration tree, copies its keys into fields and then starts the optional automatic start and
 * restart threads; before that the lifecycle calls give NotInitialized. Public lifecycle calls
 * take lifecycleMutex_ and hand over to underscored methods that expect it held. fieldsMutex_ is
 * taken briefly to copy or swap the instance, solution, manager, id and name, and the
 * configuration lock covers the setters. Code that needs both takes the configuration lock before
 * lifecycleMutex_. The file on disk holds the difference between the tree and the solution's base
 * configuration, which is merged back after loading.
 */
#include "instance_controller_impl.h"

#include <plog/Log.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "instance_impl.h"
#include "qx/config.h"
#include "qx/events.h"
#include "qx/factory.h"
#include "qx/instance_controller_registry.h"
#include "qx/solutions.h"
#include "qx/system.h"
#include "qx/thread.h"
#include "qx/util.h"
#include "source_label.h"

namespace tavrin::qx {
namespace {

namespace fs = std::filesystem;

// The factory key under which both the configuration dictionary and the instance are created.
const std::string kImplementationName = "DEFAULT";

// The pause between two rounds of either automatic thread. It is slept in steps of kRunFlagPoll,
// so a cleared run flag ends it after about 10 ms instead of 5 seconds.
constexpr std::int64_t kAutoPeriodMs = 5000;
constexpr auto kRunFlagPoll = std::chrono::milliseconds(10);
// How long an unload waits for other owners of the instance to let go before it reports failure.
constexpr std::int64_t kHolderWaitMs = 500;
constexpr auto kHolderPoll = std::chrono::milliseconds(1);
// An instance that started this recently counts as still starting.
constexpr std::int64_t kFreshStartSeconds = 9;
// How long an instance may keep starting before the diagnostics event is posted.
constexpr std::int64_t kRestartAlarmSeconds = 30;

// The longest file or folder name, in bytes, that the file systems we run on take.
constexpr std::size_t kFileNameLimit = 255;
// A save first writes the file under a longer temporary name: "." in front, and the process id,
// a counter and ".tmp" behind (at most 27 bytes).
constexpr std::size_t kTemporaryNameReserve = 32;
// 255 - 32 = 223 bytes, so that the temporary name of a save still fits in 255.
constexpr std::size_t kConfigFileNameLimit = kFileNameLimit - kTemporaryNameReserve;
// The longest file name a display name may give: the id text, "_", the name and ".json".
constexpr std::size_t kIdTextLength = 36;
// 223 - 36 - 6 = 181 bytes. The longest file name built from a display name is then 36 + 1 + 181 +
// 5 = 223 bytes.
constexpr std::size_t kDisplayNameLimit =
    kConfigFileNameLimit - kIdTextLength - std::char_traits<char>::length("_.json");

using InstanceFactory = api::factory::Factory<iface::Instance, const Uuid&, const std::string&,
                                              const std::shared_ptr<iface::KVDict>&>;

std::int64_t wallClockMilliseconds() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
}

// Cut to whole seconds, so an interval between two readings can be off by just under one second.
// It is compared with the start time that the instance reports.
std::int64_t wallClockSeconds() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
}

// A dangling symbolic link counts as taken, so that a rename never replaces it.
bool isTaken(const fs::path& path) {
    // symlink_status looks at the link itself; status would follow it and report a dangling link
    // as not_found.
    const auto type = fs::symlink_status(path).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

// Tidies up after a configuration file has left its folder. The empty path is what parent_path
// gives for a bare file name, and the is_empty test matters because remove throws on a folder that
// still has entries.
void removeFolderIfEmpty(const fs::path& folder) {
    if (!folder.empty() && fs::is_directory(folder) && fs::is_empty(folder)) {
        fs::remove(folder);
    }
}

// "/a/b/" has an empty last component and becomes "/a/b"; a path without a trailing separator
// comes back as it is. Both sides of the comparison in resolvedInside then end in a real name.
fs::path withoutTrailingSeparator(fs::path path) {
    if (!path.has_filename() && path.has_parent_path()) {
        path = path.parent_path();
    }
    return path;
}

// The path as the kernel will resolve it (symbolic links followed, "." and ".." applied),
// relative to the folder resolved the same way; empty when it leaves the folder, names the
// folder itself or cannot be resolved.
fs::path resolvedInside(const fs::path& folder, const fs::path& path) {
    std::error_code error;
    // weakly_canonical accepts a path whose last parts do not exist yet, which is needed for the
    // destination of a move. With the error code given, a failure becomes an empty result instead
    // of an exception.
    const fs::path base = withoutTrailingSeparator(fs::weakly_canonical(folder, error));
    if (error) {
        return {};
    }
    const fs::path resolved = withoutTrailingSeparator(fs::weakly_canonical(path, error));
    if (error) {
        return {};
    }
    // For the folder "/srv/in", "/srv/in/g/a.json" gives "g/a.json", the folder itself gives "."
    // and "/srv/b.json" gives "../b.json". The test below compares the whole first component, so a
    // file called "..a.json" still counts as inside.
    const fs::path relative = resolved.lexically_relative(base);
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        return {};
    }
    return relative;
}

// The event body nests everything under one "diagnostics" key. The id is sent as text.
pKValue diagnosticsPayload(const Uuid& instanceId) {
    const KValue::Map diagnostics{
        {"instance_id", std::make_shared<KValue>(instanceId.toString())},
        {"severity", std::make_shared<KValue>("ERROR")},
        {"title", std::make_shared<KValue>("Problem starting stream")},
        {"body",
         std::make_shared<KValue>("AI solution keeps restarting. Check log for more details")},
    };
    return std::make_shared<KValue>(
        KValue::Map{{"diagnostics", std::make_shared<KValue>(diagnostics)}});
}

// False for a success as well as for any other error, so callers can single out one expected
// failure.
bool isError(const expected<void>& result, QXErrc code) {
    return !result && result.error() == make_error_code(code);
}

}  // namespace

// The controller comes back uninitialised; one of the initializeFrom calls has to succeed before
// it can load anything.
std::unique_ptr<iface::InstanceController> InstanceControllerImpl::create() {
    return std::make_unique<InstanceControllerImpl>();
}

// value() throws when the dictionary cannot be created, so no controller exists without a
// configuration tree. The latch is shared because detached loader threads still use it after they
// are done with the controller.
InstanceControllerImpl::InstanceControllerImpl()
    : configDict_(api::factory::Factory<iface::KVDict>::create(kImplementationName).value()),
      loaderLatch_(std::make_shared<LoaderLatch>()) {}

// The stop request goes out first, so that a load or start under way on another thread is told to
// end before this one waits for it. Both run flags are cleared before the first join, which lets
// the two threads wind down at the same time. Unloading comes last, when no thread of the
// controller is left to load the instance again.
InstanceControllerImpl::~InstanceControllerImpl() {
    const StopAsked stopAsked(*this);
    autoRestartActive_ = false;
    autoStartActive_ = false;
    if (autoStartThread_.joinable()) {
        autoStartThread_.join();
    }
    if (autoRestartThread_.joinable()) {
        autoRestartThread_.join();
    }
    // Loader threads are detached and work through a plain pointer to this controller, so
    // destruction must wait until the last one has counted itself out.
    _waitForLoaders();
    (void)_unloadInstance();
}

// ---- Guards -------------------------------------------------------------------------------

expected<void> InstanceControllerImpl::_isInitialized() const {
    if (!initialized_) {
        PLOG_VERBOSE << "Instance controller is not initialized.";
        return unexpected(QXErrc::NotInitialized);
    }
    return {};
}

// Development mode overrides the read-only flag. setReadOnly does not use this guard, because
// outside that mode a read-only controller could then not be made writable again.
expected<void> InstanceControllerImpl::_isWritable() const {
    if (!api::isDevMode() && readOnly_) {
        return unexpected(QXErrc::ReadOnly);
    }
    return {};
}

// An external controller was opened with initializeFromExternalFile. Its file lies wherever the
// caller said, so operations that rename, move or delete it are refused.
expected<void> InstanceControllerImpl::_isInternal() const {
    if (external_) {
        return unexpected(QXErrc::NotSupported);
    }
    return {};
}

// "Cam 1 (left)" passes; " Cam", "a/b" and "a.b" do not. With neither dots nor slashes allowed, a
// passing name cannot form ".." or add a folder level to a path. The empty name passes and stands
// for no name or no group.
expected<void> InstanceControllerImpl::_hasValidCharacters(const std::string& name) {
    // Only blanks and tabs: a line break or a form feed in a file name garbles every log line
    // and listing that shows it.
    const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    const auto isAllowed = [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || isSpace(c) || c == '(' ||
               c == ')' || c == '-' || c == '_';
    };
    if (name.empty()) {
        return {};
    }
    if (isSpace(name.front()) || isSpace(name.back())) {
        return unexpected(QXErrc::InvalidArgument);
    }
    for (const char c : name) {
        if (!isAllowed(c)) {
            return unexpected(QXErrc::InvalidArgument);
        }
    }
    return {};
}

// The limit counts bytes and not characters. It leaves room for the id, the separator and the
// extension, since a name clash can put all of them into the file name.
expected<void> InstanceControllerImpl::_fitsInFileNames(const std::string& displayName) {
    if (displayName.size() > kDisplayNameLimit) {
        PLOG_ERROR << "Display name too long for a configuration file name: " << displayName.size()
                   << " bytes, at most " << kDisplayNameLimit;
        return unexpected(QXErrc::InvalidArgument);
    }
    return {};
}

// A folder is not written under a temporary name first, so a group may use the full 255 bytes.
expected<void> InstanceControllerImpl::_fitsInAFolderName(const std::string& groupName) {
    if (groupName.size() > kFileNameLimit) {
        PLOG_ERROR << "Group name too long for a folder name: " << groupName.size()
                   << " bytes, at most " << kFileNameLimit;
        return unexpected(QXErrc::InvalidArgument);
    }
    return {};
}

// Runs the guards in list order and stops at the first failure. The order therefore decides which
// error a caller sees when several would apply.
expected<void> InstanceControllerImpl::_firstFailure(std::initializer_list<Guard> guards) const {
    for (const Guard guard : guards) {
        if (auto passed = (this->*guard)(); !passed) {
            return passed;
        }
    }
    return {};
}

// Leaves out the external check, so setPersistent, setConfig, save and setSolution get past it for
// a file outside the instances directory too.
expected<void> InstanceControllerImpl::_guardWrite() const {
    return _firstFailure(
        {&InstanceControllerImpl::_isInitialized, &InstanceControllerImpl::_isWritable});
}

// For operations that also need the file to be one of the controller's own, inside the instances
// directory.
expected<void> InstanceControllerImpl::_guardInternalWrite() const {
    return _firstFailure({&InstanceControllerImpl::_isInitialized,
                          &InstanceControllerImpl::_isWritable,
                          &InstanceControllerImpl::_isInternal});
}

// ---- Accessors ----------------------------------------------------------------------------

std::unique_ptr<iface::KVDictRoot> InstanceControllerImpl::config() {
    return configDict_->getRoot();
}

const Uuid& InstanceControllerImpl::getInstanceId() {
    return instanceId_;
}

// Gives a copy, because another thread may swap the name as soon as fieldsMutex_ is released. An
// empty name is replaced by the id text.
std::string InstanceControllerImpl::getDisplayName() const {
    std::lock_guard lock(fieldsMutex_);
    return displayName_.empty() ? instanceId_.toString() : displayName_;
}

const std::string& InstanceControllerImpl::getGroupName() {
    return groupName_;
}

const std::string& InstanceControllerImpl::getConfigFile() {
    return configFile_;
}

bool InstanceControllerImpl::getAutoStart() const {
    return autoStart_;
}

bool InstanceControllerImpl::getAutoRestart() const {
    return autoRestart_;
}

bool InstanceControllerImpl::getReadOnly() const {
    return readOnly_;
}

bool InstanceControllerImpl::isSystemInstance() const {
    return systemInstance_;
}

// Changes the field alone; neither the tree nor the file learns of it.
void InstanceControllerImpl::setSystemInstance(bool systemInstance) {
    systemInstance_ = systemInstance;
}

bool InstanceControllerImpl::isPersistent() const {
    return persistent_;
}

// Takes the configuration lock before the tree lock. Both end with the return, so they cover the
// lookup and not what the caller does with the value afterwards.
expected<pKValue> InstanceControllerImpl::getConfig() {
    if (auto initialized = _isInitialized(); !initialized) {
        return unexpected(initialized.error());
    }
    const auto lock = getReadLock();
    if (!initialized_) {
        return unexpected(QXErrc::NotInitialized);
    }
    const auto root = configDict_->getRoot();
    const auto treeLock = root->getReadLock();
    return root->getOrCreate("/");
}

// ---- Fields shared with the controller's threads ------------------------------------------

std::shared_ptr<iface::Instance> InstanceControllerImpl::_instance() const {
    // The copy keeps the instance alive while the caller uses it, but it also counts as a holder
    // in _waitForOtherHolders. Code on the way to an unload has to drop its copy first, or the
    // unload waits for it and fails.
    std::lock_guard lock(fieldsMutex_);
    return instance_;
}

// Null both when no solution was set and when the one set has since been destroyed, as the
// controller holds it weakly.
std::shared_ptr<iface::Solution> InstanceControllerImpl::_solution() const {
    std::lock_guard lock(fieldsMutex_);
    return solution_.lock();
}

std::shared_ptr<iface::SolutionManager> InstanceControllerImpl::_solutionManager() const {
    std::lock_guard lock(fieldsMutex_);
    return solutionManager_;
}

// For log lines and for creating the instance, from threads that do not hold the configuration
// lock.
InstanceControllerImpl::Identity InstanceControllerImpl::_identity() const {
    std::lock_guard lock(fieldsMutex_);
    return {instanceId_, displayName_};
}

void InstanceControllerImpl::_setDisplayName(std::string name) {
    std::lock_guard lock(fieldsMutex_);
    // The swap leaves the old text in the parameter, which is destroyed after the lock is
    // released.
    displayName_.swap(name);
}

void InstanceControllerImpl::_setInstanceId(const Uuid& id) {
    std::lock_guard lock(fieldsMutex_);
    instanceId_ = id;
}

// Replaces the link and nothing else. When the solution changes later, setSolution also has to
// drop the manager chosen for the old one, so it sets both fields itself under one lock.
void InstanceControllerImpl::_setSolutionLink(const std::weak_ptr<iface::Solution>& solution) {
    std::lock_guard lock(fieldsMutex_);
    solution_ = solution;
}

// ---- Configuration tree -------------------------------------------------------------------

KValue InstanceControllerImpl::_readTreeKey(const std::string& key) const {
    const auto root = configDict_->getRoot();
    // A write lock although this reads, since getOrCreate may add the key. The value is copied
    // out, so the caller needs no tree lock.
    const auto treeLock = root->getWriteLock();
    const pKValue node = root->getOrCreate(key);
    return node ? *node : KValue();
}

void InstanceControllerImpl::_setTreeValue(const std::string& key, const KValue& value) const {
    const auto treeLock = configDict_->getRoot()->getWriteLock();
    (void)configDict_->getRoot()->set(key, value);
}

// Null when there is no solution or its base configuration cannot be had. Callers take null to
// mean that there is nothing to merge or to subtract.
pKValue InstanceControllerImpl::_baseConfig() const {
    const auto solution = _solution();
    if (!solution) {
        return nullptr;
    }
    auto base = solution->getBaseConfig();
    return base ? *base : nullptr;
}

// ---- Configuration files ------------------------------------------------------------------

std::string InstanceControllerImpl::_resolvePath(const std::string& relativePath) const {
    // instancesDir_ stays empty for an external file, so its path comes back as it was given.
    return (fs::path(instancesDir_) / relativePath).generic_string();
}

// The check is repeated at each use and not just at initialisation, because a symbolic link along
// the path may have changed in between. External files are exempt.
expected<std::string> InstanceControllerImpl::_checkedPath(const std::string& relativePath) const {
    std::string path = _resolvePath(relativePath);
    if (!external_ && resolvedInside(instancesDir_, path).empty()) {
        PLOG_ERROR << "Configuration path leaves the instances directory: " << path;
        return unexpected(QXErrc::InvalidArgument);
    }
    return path;
}

// A group that does not qualify is treated as no group, which places the file directly in the
// instances directory.
std::string InstanceControllerImpl::_groupInPaths() const {
    // A group read from a folder name (a folder "...x" gives "..") could otherwise name a
    // folder outside the instances directory.
    return _hasValidCharacters(groupName_) && groupName_.size() <= kFileNameLimit ? groupName_
                                                                                  : std::string();
}

// For the id X, the name "Cam" and the group "Hall" the candidates are "Hall/Cam.json",
// "Hall/X.json" and "Hall/X_Cam.json". The first is returned unchecked when plainName is set, and
// the last is not checked either, so callers must test the result before they write or move
// anything there.
std::string InstanceControllerImpl::_constructConfigPath(bool plainName) const {
    const Identity identity = _identity();
    const std::string idText = identity.id.toString();
    // Only a name that passes the character rule and fits may name a file: a name read from the
    // configuration could otherwise reach outside the group folder or fail every save.
    const std::string safeName = _hasValidCharacters(identity.displayName) &&
                                         identity.displayName.size() <= kDisplayNameLimit
                                     ? identity.displayName
                                     : std::string();
    const std::string group = _groupInPaths();
    const auto inGroup = [&](const std::string& fileName) {
        return (fs::path(group) / fileName).generic_string();
    };

    // Without a usable display name the id text takes its place, and this candidate and the next
    // are then the same.
    const std::string plain = inGroup((safeName.empty() ? idText : safeName) + ".json");
    if (plainName || !isTaken(_resolvePath(plain))) {
        return plain;
    }
    const std::string byId = inGroup(idText + ".json");
    if (!isTaken(_resolvePath(byId))) {
        return byId;
    }
    return inGroup(idText + "_" + safeName + ".json");
}

// Every check comes before the first change on disk, so a refused move leaves the old file and
// configFile_ as they were. A controller that is not persistent has no file to move, and the call
// succeeds without doing anything.
expected<void> InstanceControllerImpl::_moveConfigFile(const std::string& newRelativePath) {
    if (!persistent_) {
        return {};
    }
    if (auto initialized = _isInitialized(); !initialized) {
        return initialized;
    }
    const auto oldPath = _checkedPath(configFile_);
    if (!oldPath) {
        return unexpected(oldPath.error());
    }
    if (!isTaken(*oldPath)) {
        PLOG_ERROR << "Can't find configuration at " << *oldPath;
        return unexpected(QXErrc::FileNotFound);
    }
    if (newRelativePath.empty()) {
        PLOG_ERROR << "Invalid new config file location";
        return unexpected(QXErrc::InvalidArgument);
    }
    const auto destination = _checkedPath(newRelativePath);
    if (!destination) {
        return unexpected(destination.error());
    }
    // rename would silently replace a file that is already there, perhaps the configuration of
    // another instance. A move onto the file's own path is refused here as well.
    if (isTaken(*destination)) {
        PLOG_ERROR << "Destination configuration file already exists: " << *destination;
        return unexpected(QXErrc::FileExists);
    }
    // The folder of a new group may not exist yet. A rename that fails throws before configFile_
    // changes, so the field still names the file where it lies. The old folder can be removed only
    // after the file has left it.
    fs::create_directories(fs::path(*destination).parent_path());
    fs::rename(*oldPath, *destination);
    removeFolderIfEmpty(fs::path(*oldPath).parent_path());
    configFile_ = newRelativePath;
    return {};
}

// Runs its own guards because setPersistent lets external files through, and those must not be
// deleted. Without a file name there is nothing to delete, which counts as success.
expected<void> InstanceControllerImpl::_deleteConfigFileAndConditionallyTheGroupDirectory() {
    if (auto guarded = _guardInternalWrite(); !guarded) {
        return guarded;
    }
    if (configFile_.empty()) {
        return {};
    }
    const auto path = _checkedPath(configFile_);
    if (!path) {
        return unexpected(path.error());
    }
    if (!isTaken(*path)) {
        PLOG_DEBUG << "Config file does not exist";
        return unexpected(QXErrc::FileNotFound);
    }
    fs::remove(*path);
    // With the name gone, later saves write nothing, and making the controller persistent again
    // picks a free name.
    configFile_.clear();
    removeFolderIfEmpty(fs::path(*path).parent_path());
    return {};
}

// Without a file name this succeeds and writes nothing, which lets the setters call it for an
// instance that lives in memory. With a solution, only the difference from its base configuration
// is written; _mergeBaseConfig puts the rest back after loading. The tree lock is held until the
// file is written, so no change lands in the middle of a save.
expected<void> InstanceControllerImpl::_saveConfigToDisk() const {
    if (configFile_.empty()) {
        return {};
    }
    const auto path = _checkedPath(configFile_);
    if (!path) {
        return unexpected(path.error());
    }
    const pKValue base = _baseConfig();
    const auto root = configDict_->getRoot();
    const auto treeLock = root->getReadLock();
    const pKValue live = root->getValue();
    return api::util::saveJsonToDisk(*path, base ? live->diff(base, false) : live, false);
}

expected<pKValue> InstanceControllerImpl::_getInstanceConfigDiff() const {
    const pKValue base = _baseConfig();
    const auto root = configDict_->getRoot();
    // A write lock, because removeRunTimeVars alters the live tree before it is compared.
    const auto treeLock = root->getWriteLock();
    const pKValue live = root->getValue();
    live->removeRunTimeVars();
    if (base) {
        return live->diff(base, false);
    }
    return live;
}

expected<pKValue> InstanceControllerImpl::getConfigChanges() const {
    if (auto initialized = _isInitialized(); !initialized) {
        return unexpected(initialized.error());
    }
    const auto lock = getReadLock();
    return _getInstanceConfigDiff();
}

// ---- Initialisation -----------------------------------------------------------------------

expected<void> InstanceControllerImpl::initializeFromFile(const std::string& path) {
    // A quick refusal before waiting for the lock; the test is repeated once the lock is held.
    if (_isInitialized()) {
        return unexpected(QXErrc::AlreadyInitialized);
    }
    const auto lock = getWriteLock();
    // Another initialisation may have finished while this one waited for the lock.
    if (initialized_) {
        return unexpected(QXErrc::AlreadyInitialized);
    }
    std::string configFile = path;
    if (!external_) {
        // "g/../a.json" is kept as "a.json", for example, and a path that resolves to a place
        // outside the directory gives InvalidArgument before any field is changed.
        std::string instancesDir = api::system::getQxInstanceDir();
        // Renames, moves and the removal of emptied folders must stay inside the instances
        // directory; files elsewhere are opened as external files. The path kept is the one
        // checked, so that no link met later leads elsewhere.
        const fs::path inside = resolvedInside(instancesDir, fs::path(instancesDir) / path);
        if (inside.empty()) {
            return unexpected(QXErrc::InvalidArgument);
        }
        instancesDir_ = std::move(instancesDir);
        configFile = inside.generic_string();
    }
    configFile_ = std::move(configFile);
    // The file has to be in the tree before _initialize reads the keys. A failure in either step
    // leaves initialized_ false, so the caller may try again.
    if (auto loaded = _loadConfigFromDisk(); !loaded) {
        return loaded;
    }
    if (auto initialized = _initialize(); !initialized) {
        return initialized;
    }
    // Set before the automatic threads start. Those come last because startInstance refuses to
    // work until initialized_ is true.
    persistent_ = true;
    (void)_autoStartInstance();
    (void)_autoRestartInstance();
    return {};
}

expected<void> InstanceControllerImpl::initializeFromExternalFile(const std::string& path) {
    if (_isInitialized()) {
        return unexpected(QXErrc::AlreadyInitialized);
    }
    // Set before the call below, which then skips the directory check and keeps the path as given.
    external_ = true;
    return initializeFromFile(path);
}

// Takes a map, since settings are looked up in it by key. Nothing reaches the disk until
// setPersistent gives the controller a file.
expected<void> InstanceControllerImpl::initializeFromMemory(pKValue config) {
    if (_isInitialized()) {
        PLOG_DEBUG << "Instance already initialized.";
        return unexpected(QXErrc::AlreadyInitialized);
    }
    if (!config || config->getType() != KValueType::Map) {
        PLOG_DEBUG << "Expected a valid map as configuration.";
        return unexpected(QXErrc::InvalidArgument);
    }
    const auto lock = getWriteLock();
    if (initialized_) {
        return unexpected(QXErrc::AlreadyInitialized);
    }
    instancesDir_ = api::system::getQxInstanceDir();
    (void)configDict_->setValue(config);
    // With no file name, the saves made by _initialize for missing flags do nothing, and the
    // defaults stay in the tree.
    configFile_.clear();
    if (auto initialized = _initialize(); !initialized) {
        return initialized;
    }
    persistent_ = false;
    (void)_autoStartInstance();
    (void)_autoRestartInstance();
    return {};
}

// Refreshes the tree alone. Fields copied from it at initialisation, such as autoStart_ or the
// display name, keep their values.
expected<void> InstanceControllerImpl::reloadConfigFromDisk() {
    if (auto initialized = _isInitialized(); !initialized) {
        return initialized;
    }
    const auto lock = getReadLock();
    return _loadConfigFromDisk();
}

// Without a file name this comes down to merging the base configuration. On the first load no
// solution is linked yet, so the merge finds no base and _initialize has to repeat it.
expected<void> InstanceControllerImpl::_loadConfigFromDisk() {
    if (!configFile_.empty()) {
        const auto path = _checkedPath(configFile_);
        if (!path) {
            return unexpected(path.error());
        }
        if (!file_exists(*path)) {
            PLOG_DEBUG << "Config file does not exist: " << *path;
            return unexpected(QXErrc::FileNotFound);
        }
        if (auto loaded = configDict_->getRoot()->loadFromFile(*path); !loaded) {
            return loaded;
        }
    }
    _mergeBaseConfig();
    return {};
}

// The order matters: the id comes first because a missing solution is logged with it, the keys
// link the solution, and only then can its base configuration be merged. initialized_ is set last,
// so other threads do not get past the guards halfway through.
expected<void> InstanceControllerImpl::_initialize() {
    _setInstanceId(*_getOrGenerateInstanceId());
    _setGroupAndDisplayName();
    if (auto read = _readConfigurationKeys(); !read) {
        return read;
    }
    _mergeBaseConfig();
    initialized_ = true;
    return {};
}

// The first failing step ends the run, and the fields of later steps are then not refreshed. An
// unknown solution, for instance, leaves SystemInstance unread.
expected<void> InstanceControllerImpl::_readConfigurationKeys() {
    for (const auto& step : {&InstanceControllerImpl::_initializeAutoStart,
                             &InstanceControllerImpl::_initializeAutoRestart,
                             &InstanceControllerImpl::_initializeReadOnly,
                             &InstanceControllerImpl::_initializeSolution,
                             &InstanceControllerImpl::_initializeSystemInstance}) {
        if (auto done = (this->*step)(); !done) {
            return done;
        }
    }
    return {};
}

expected<Uuid> InstanceControllerImpl::_getOrGenerateInstanceId() const {
    // Text that does not parse gives the nil id and is handled like a missing one. The new id goes
    // into the tree here and reaches the file with the next save.
    const Uuid stored(_readTreeKey("InstanceId").getValueOr<std::string>(""));
    if (!stored.isNil()) {
        return stored;
    }
    const Uuid generated = Uuid::randomUuid();
    _setTreeValue("InstanceId", KValue(generated.toString()));
    return generated;
}

// "Hall/Cam 1.json" without a DisplayName key gives the name "Cam 1" and the group "Hall". A file
// directly in the instances directory gives an empty group, and so does an external file.
void InstanceControllerImpl::_setGroupAndDisplayName() {
    groupName_.clear();
    std::string name = _readTreeKey("DisplayName").getValueOr<std::string>("");
    if (name.empty()) {
        name = fs::path(configFile_).stem().string();
    }
    if (_isInternal() && !configFile_.empty()) {
        groupName_ = fs::path(configFile_).parent_path().stem().string();
    }
    _setDisplayName(std::move(name));
}

// A key that yields no bool is written back as false and saved, so the next start finds it. If
// that save fails, the initialisation fails with it.
expected<void> InstanceControllerImpl::_initializeFlag(const std::string& key,
                                                       std::atomic<bool>& flag,
                                                       bool announceDefault) {
    if (const auto value = _readTreeKey(key).getValue<bool>()) {
        flag = *value;
        return {};
    }
    if (announceDefault) {
        PLOG_DEBUG << configFile_ << " has no '" << key << "' value. Defaulting to false.";
    }
    flag = false;
    _setTreeValue(key, KValue(false));
    return _saveConfigToDisk();
}

expected<void> InstanceControllerImpl::_initializeAutoStart() {
    return _initializeFlag("AutoStart", autoStart_, true);
}

expected<void> InstanceControllerImpl::_initializeAutoRestart() {
    return _initializeFlag("AutoRestart", autoRestart_, true);
}

expected<void> InstanceControllerImpl::_initializeReadOnly() {
    return _initializeFlag("ReadOnly", readOnly_, true);
}

expected<void> InstanceControllerImpl::_initializeSystemInstance() {
    // Unlike the other flags, a missing one is filled in without a log line.
    return _initializeFlag("SystemInstance", systemInstance_, false);
}

// Having no solution is allowed, and an empty id leaves the link as it is. An id that names no
// known solution is an error and ends the initialisation.
expected<void> InstanceControllerImpl::_initializeSolution() {
    const std::string id = _readTreeKey("Solution").getValueOr<std::string>("");
    if (id.empty()) {
        return {};
    }
    if (auto found = api::solutions::getSolutionById(id)) {
        _setSolutionLink(*found);
        return {};
    }
    PLOG_WARNING << "- when checking instance : " << _identity().id.toString()
                 << " - solution with id : " << id << " not found.";
    return unexpected(QXErrc::SolutionNotFound);
}

void InstanceControllerImpl::_mergeBaseConfig() {
    const pKValue base = _baseConfig();
    if (!base) {
        return;
    }
    // The merge changes the object it is called on, so it works on a copy and the solution's own
    // base configuration stays as it was.
    const auto copy = std::make_shared<KValue>(base->deepCopy());
    const auto root = configDict_->getRoot();
    const auto treeLock = root->getWriteLock();
    (void)root->set("/", copy->merge(root->getValue()));
}

// ---- Lifecycle ----------------------------------------------------------------------------

expected<std::shared_ptr<iface::Instance>> InstanceControllerImpl::loadInstance() {
    std::lock_guard lock(lifecycleMutex_);
    return _loadInstance();
}

// The initialised state is tested under lifecycleMutex_. The lock is held for the whole start, so
// another stop or load waits until this one has finished.
expected<void> InstanceControllerImpl::startInstance() {
    std::lock_guard lock(lifecycleMutex_);
    if (auto initialized = _isInitialized(); !initialized) {
        return initialized;
    }
    return _startInstance();
}

expected<void> InstanceControllerImpl::stopInstance(bool shouldRun) {
    // Built before the lock is taken: a load or start may hold lifecycleMutex_ for long, and the
    // request has to reach its instance meanwhile.
    const StopAsked stopAsked(*this);
    std::lock_guard lock(lifecycleMutex_);
    if (auto initialized = _isInitialized(); !initialized) {
        return initialized;
    }
    // False keeps the automatic restart from bringing the instance back; true leaves it free to do
    // so.
    shouldRun_ = shouldRun;
    return _stopInstance();
}

// Leaves shouldRun_ alone. If it is true and automatic restart is on, the worker loads and starts
// the instance again on a later round.
expected<void> InstanceControllerImpl::unloadInstance() {
    const StopAsked stopAsked(*this);
    std::lock_guard lock(lifecycleMutex_);
    return _unloadInstance();
}

namespace {

// Raises the count within a member initialiser, which puts the increment before the instance is
// read for request_. This depends on stopsAsked_ being declared ahead of request_.
std::atomic<int>& raised(std::atomic<int>& count) {
    ++count;
    return count;
}

}  // namespace

// Counted before the instance is read: a load that stores its instance after this read finds
// the count raised.
InstanceControllerImpl::StopAsked::StopAsked(InstanceControllerImpl& controller)
    : stopsAsked_(raised(controller.stopsAsked_)),
      request_(InstanceImpl::requestStop(controller._instance().get())) {}

InstanceControllerImpl::StopAsked::~StopAsked() {
    // From here on new loads and starts are no longer asked to stop, unless another StopAsked is
    // still alive.
    --stopsAsked_;
}

// For a load or a start that began while a stop was being asked for: its instance may be one
// that the stop did not see.
InstanceScriptStates::StopRequest InstanceControllerImpl::_stopRequestWhileStopping(
    const iface::Instance& instance) const {
    return stopsAsked_ > 0 ? InstanceImpl::requestStop(&instance)
                           : InstanceScriptStates::StopRequest();
}

// Makes no StopAsked: while one is alive, the start in the second half would ask its own new
// instance to stop. One hold of the lock covers both halves, so no other lifecycle call gets in
// between.
expected<void> InstanceControllerImpl::restartInstance() {
    std::lock_guard lock(lifecycleMutex_);
    return _restartInstance();
}

expected<void> InstanceControllerImpl::_restartInstance() {
    if (auto initialized = _isInitialized(); !initialized) {
        return initialized;
    }
    if (auto stopped = _stopInstance(); !stopped) {
        return stopped;
    }
    return _startInstance();
}

// Does not take lifecycleMutex_, so it can be called with that lock held and does not wait for a
// load. The answer turns true as soon as the instance is stored, before its initialisation has
// finished.
bool InstanceControllerImpl::isInstanceLoaded() {
    if (!_isInitialized()) {
        return false;
    }
    std::lock_guard lock(fieldsMutex_);
    return instance_ != nullptr;
}

bool InstanceControllerImpl::isInstanceRunning() {
    if (!_isInitialized()) {
        return false;
    }
    const auto instance = _instance();
    return instance && instance->isRunning();
}

bool InstanceControllerImpl::isInstancePaused() {
    if (!_isInitialized()) {
        return false;
    }
    const auto instance = _instance();
    return instance && instance->isPaused();
}

// A weak pointer, so that a caller who merely keeps it does not hold up an unload. Once locked it
// counts as a holder until it is released.
expected<std::weak_ptr<iface::Instance>> InstanceControllerImpl::getInstance() {
    if (auto initialized = _isInitialized(); !initialized) {
        return unexpected(initialized.error());
    }
    std::lock_guard lock(fieldsMutex_);
    if (!instance_) {
        return unexpected(QXErrc::NotLoaded);
    }
    return std::weak_ptr<iface::Instance>(instance_);
}

expected<std::weak_ptr<iface::Solution>> InstanceControllerImpl::getSolution() {
    if (auto initialized = _isInitialized(); !initialized) {
        return unexpected(initialized.error());
    }
    std::lock_guard lock(fieldsMutex_);
    if (solution_.expired()) {
        return unexpected(QXErrc::NoSolution);
    }
    return solution_;
}

expected<std::shared_ptr<iface::Instance>> InstanceControllerImpl::_loadInstance() {
    if (auto initialized = _isInitialized(); !initialized) {
        return unexpected(initialized.error());
    }
    // Loading twice is harmless: the second call returns the instance already there.
    if (auto loaded = _instance()) {
        return loaded;
    }
    const Identity identity = _identity();
    auto made = InstanceFactory::create(kImplementationName, identity.id, identity.displayName,
                                        configDict_);
    if (!made) {
        return unexpected(made.error());
    }
    const std::shared_ptr<iface::Instance> instance = *made;
    {
        // Stored before it is initialised, so that a stop asked for during a long initialisation
        // can find it.
        std::lock_guard lock(fieldsMutex_);
        instance_ = instance;
    }
    // Covers both orders of a stop on another thread. If it read the instance after the store
    // above, it made the request itself; if it read too early, its count is already raised and the
    // request is made here. The request lasts until this function returns.
    const auto stopRequest = _stopRequestWhileStopping(*instance);
    if (auto initialized = instance->initialize(); !initialized) {
        return unexpected(initialized.error());
    }
    instance->setName(getDisplayName());
    auto registration = api::thread::registerThreadScoped(ThreadType::Main, 1, sourceLabel());
    if (!registration) {
        return unexpected(registration.error());
    }
    if (auto active = api::thread::setActiveInstance(instance); !active) {
        return unexpected(active.error());
    }
    // Comes before the solution and its manager are told about the instance, so that both meet a
    // tree with the user's values in it.
    _applyUserParameters();
    if (auto linked = _linkToSolution(instance); !linked) {
        return unexpected(linked.error());
    }
    // Falling back to the default lets an instance without a solution, or with one that has no
    // handler, still get a manager.
    if (auto managed = enableSolutionManager(true); !managed) {
        return unexpected(managed.error());
    }
    // A manager is attached once and kept over later loads, so it is told of each load separately.
    if (const auto manager = _solutionManager(); manager && !manager->onInstanceLoaded()) {
        return unexpected(QXErrc::NotLoaded);
    }
    return instance;
}

// A parameter "a/b" is applied to the node reached through "a" and then "b"; where the lookup
// gives no node, the parameter is skipped. The values go into the tree and are not saved here.
void InstanceControllerImpl::_applyUserParameters() {
    for (const auto& [path, value] : api::config::getUserParameters()) {
        const auto treeLock = configDict_->getRoot()->getWriteLock();
        const pKValue tree = configDict_->getRoot()->getValue();
        if (const pKValue node = (*tree)[split_str(path, '/')]) {
            node->setValue(value);
        }
    }
}

expected<void> InstanceControllerImpl::_linkToSolution(
    const std::shared_ptr<iface::Instance>& instance) {
    const auto solution = _solution();
    if (!solution) {
        return {};
    }
    (void)instance->setSolution(solution);
    // The link made here is taken back by unlinkInstance in _unloadInstance. Its result decides
    // whether the load succeeds.
    return solution->linkInstance(instance);
}

// A failed start unloads the instance again, so the next attempt begins with a new one.
// AlreadyRunning is the exception: there the instance is in use and must be left alone.
expected<void> InstanceControllerImpl::_startInstance() {
    if (!_instance()) {
        if (auto loaded = _loadInstance(); !loaded) {
            return unexpected(loaded.error());
        }
    }
    expected<void> started;
    {
        // The inner block ends this reference and the stop request before the unload below.
        // Otherwise this function would be a holder itself, and the unload would wait 500 ms and
        // fail.
        const auto instance = _instance();
        if (!instance) {
            return unexpected(QXErrc::NotLoaded);
        }
        const auto stopRequest = _stopRequestWhileStopping(*instance);
        started = instance->start();
    }
    if (started) {
        // Set only on success. After a failed restart the flag keeps its earlier value, so the
        // worker tries again in its next round.
        shouldRun_ = true;
        return {};
    }
    if (isError(started, QXErrc::AlreadyRunning)) {
        return started;
    }
    if (auto unloaded = _unloadInstance(); !unloaded) {
        return unloaded;
    }
    return started;
}

// Succeeds when nothing is loaded, where _unloadInstance would give NotLoaded. For a loaded
// instance the manager's onInstanceUnloading runs here and once more in _unloadInstance, so a
// manager must accept the second call.
expected<void> InstanceControllerImpl::_stopInstance() {
    if (const auto manager = _solutionManager(); manager && !manager->onInstanceUnloading()) {
        PLOG_ERROR << "Cannot stop instance via solution manager";
        return unexpected(QXErrc::OperationFailed);
    }
    if (isInstanceLoaded()) {
        return _unloadInstance();
    }
    return {};
}

expected<void> InstanceControllerImpl::_unloadInstance() {
    if (auto initialized = _isInitialized(); !initialized) {
        return initialized;
    }
    if (const auto manager = _solutionManager(); manager && !manager->onInstanceUnloading()) {
        PLOG_ERROR << "Cannot unload instance via solution manager";
        return unexpected(QXErrc::OperationFailed);
    }
    // Kept for the error message, which is written after the instance has been let go.
    std::string name;
    {
        // Scoped, so that this reference is gone before the other holders are counted. The
        // instance is stopped first and unlinked from its solution afterwards.
        const auto instance = _instance();
        if (!instance) {
            return unexpected(QXErrc::NotLoaded);
        }
        if (instance->isRunning()) {
            (void)instance->stop();
        }
        if (const auto solution = _solution()) {
            if (auto unlinked = solution->unlinkInstance(instance); !unlinked) {
                return unlinked;
            }
        }
        name = instance->getName();
    }
    const long holders = _waitForOtherHolders();
    // The instance is destroyed here when the controller held the last reference: after
    // fieldsMutex_ is released, but (the destructor apart) under lifecycleMutex_, so that the
    // next load never overlaps its end.
    std::shared_ptr<iface::Instance> dropped;
    {
        std::lock_guard lock(fieldsMutex_);
        dropped.swap(instance_);
    }
    // The controller has given up its reference by now even in this case. The instance lives on
    // until the remaining holders release it, and the caller learns that from the error.
    if (holders > 0) {
        PLOG_ERROR << "Cannot delete " << name << ". Instance is still in use with " << holders
                   << " references";
        return unexpected(QXErrc::OperationFailed);
    }
    return {};
}

// One reference is the controller's own. Without an instance the result is -1, which is why
// callers test for more than zero.
long InstanceControllerImpl::_otherHolders() const {
    std::lock_guard lock(fieldsMutex_);
    return instance_.use_count() - 1;
}

// Waits instead of failing at once because calls such as isInstanceRunning hold a reference for a
// moment. It returns as soon as the count reaches zero, or after 500 ms with the number still
// left.
long InstanceControllerImpl::_waitForOtherHolders() const {
    const std::int64_t start = wallClockMilliseconds();
    long holders = _otherHolders();
    if (holders > 0) {
        PLOG_DEBUG << "Waiting for instance references to be returned (" << holders << ")";
    }
    while (holders > 0 && wallClockMilliseconds() - start <= kHolderWaitMs) {
        std::this_thread::sleep_for(kHolderPoll);
        holders = _otherHolders();
    }
    return holders;
}

// ---- Solution manager ---------------------------------------------------------------------

expected<void> InstanceControllerImpl::enableSolutionManager(bool fallBackToDefault) {
    if (auto initialized = _isInitialized(); !initialized) {
        return initialized;
    }
    // Keeps the manager that exists, whatever handler the solution would give now; setSolution
    // drops it when the solution changes.
    if (_solutionManager()) {
        return {};
    }
    auto found = _findSolutionManagerHandler(fallBackToDefault);
    if (!found) {
        return unexpected(found.error());
    }
    if (!found->handler) {
        PLOG_ERROR << "The solution manager handler for " << found->id << " is empty";
        return unexpected(QXErrc::HandlerNotFound);
    }
    // The handler runs without fieldsMutex_, so it may call getters of this controller that take
    // that lock. Two threads can therefore both make a manager, which is why the field is tested
    // again before it is set.
    const std::shared_ptr<iface::SolutionManager> manager = found->handler();
    if (!manager) {
        PLOG_ERROR << "The solution manager handler for " << found->id << " made no manager";
        return unexpected(QXErrc::HandlerNotFound);
    }
    {
        std::lock_guard lock(fieldsMutex_);
        // A concurrent call stored its manager first and attaches it itself.
        if (solutionManager_) {
            return {};
        }
        solutionManager_ = manager;
    }
    PLOG_DEBUG << "Created solution manager";
    return manager->attachController(this);
}

// A handler registered under the solution's id wins. Otherwise the default is used if allowed; if
// not, the error tells a solution without a handler (HandlerNotFound) from no solution at all
// (SolutionNotFound).
expected<InstanceControllerImpl::FoundHandler> InstanceControllerImpl::_findSolutionManagerHandler(
    bool fallBackToDefault) const {
    const auto lookUp = [](const std::string& id) -> expected<FoundHandler> {
        auto handler = api::solution_manager::getSolutionManagerHandler(id);
        if (!handler) {
            return unexpected(handler.error());
        }
        return FoundHandler{id, std::move(*handler)};
    };
    const std::string defaultId = api::solution_manager::kDefaultHandlerId;
    if (const auto solution = _solution()) {
        const std::string id = solution->getId();
        if (api::solution_manager::hasSolutionManagerHandler(id)) {
            PLOG_DEBUG << "Using solution manager handler for " << id;
            return lookUp(id);
        }
        if (!fallBackToDefault) {
            PLOG_DEBUG << "No solution manager handle was found for " << id;
            return unexpected(QXErrc::HandlerNotFound);
        }
        PLOG_DEBUG << "No solution manager handle was found for " << id
                   << ". Falling back to default.";
        return lookUp(defaultId);
    }
    if (!fallBackToDefault) {
        return unexpected(QXErrc::SolutionNotFound);
    }
    PLOG_DEBUG << "No solution was set. Falling back to default solution manager.";
    return lookUp(defaultId);
}

expected<std::shared_ptr<iface::SolutionManager>> InstanceControllerImpl::getSolutionManager()
    const {
    auto manager = _solutionManager();
    if (!manager) {
        return unexpected(QXErrc::NotFound);
    }
    return manager;
}

expected<std::shared_ptr<iface::SolutionManager>>
InstanceControllerImpl::getSolutionManagerOrCreate(bool fallBackToDefault) {
    if (!_solutionManager()) {
        if (auto enabled = enableSolutionManager(fallBackToDefault); !enabled) {
            return unexpected(enabled.error());
        }
    }
    // Reads the field again, so if setSolution dropped the manager in the meantime the caller gets
    // NotFound.
    return getSolutionManager();
}

// ---- Automatic start and restart, asynchronous loading ------------------------------------

expected<void> InstanceControllerImpl::loadInstanceAsync() {
    if (auto initialized = _isInitialized(); !initialized) {
        return initialized;
    }
    if (isInstanceLoaded()) {
        return {};
    }
    // Counted before the thread starts, so that neither the destructor nor the host sees no
    // loader while one is about to run.
    {
        std::lock_guard lock(loaderLatch_->mutex);
        ++loaderLatch_->running;
    }
    ++api::thread::detachedThreadCount;
    // Creating a thread can throw. Both counts are then taken back, or _waitForLoaders in the
    // destructor would wait for a loader that does not exist.
    try {
        std::thread(&InstanceControllerImpl::asyncLoadWorker, this, loaderLatch_).detach();
    } catch (...) {
        --api::thread::detachedThreadCount;
        _countLoaderOut(*loaderLatch_);
        throw;
    }
    return {};
}

// The latch is passed by value, so the thread owns a share of it and can still use it when the
// controller is gone. The inner block releases lifecycleMutex_ and the registration before the
// thread counts itself out.
void InstanceControllerImpl::asyncLoadWorker(InstanceControllerImpl* controller,
                                             std::shared_ptr<LoaderLatch> latch) {
    {
        auto registration =
            api::thread::registerThreadScoped(ThreadType::Background, 1, sourceLabel());
        if (registration) {
            std::lock_guard lock(controller->lifecycleMutex_);
            (void)controller->_loadInstance();
        }
    }
    // From here on the controller may be gone.
    _countLoaderOut(*latch);
    --api::thread::detachedThreadCount;
}

// Notifies with the mutex held, so a destructor waiting on the latch goes on only after this
// thread has released it.
void InstanceControllerImpl::_countLoaderOut(LoaderLatch& latch) {
    std::lock_guard lock(latch.mutex);
    --latch.running;
    latch.done.notify_all();
}

void InstanceControllerImpl::_waitForLoaders() {
    std::unique_lock lock(loaderLatch_->mutex);
    loaderLatch_->done.wait(lock, [this] { return loaderLatch_->running == 0; });
}

// The field changes only after the save has succeeded. After a failed save it still has the old
// value, and a repeated call tries again instead of returning early.
expected<void> InstanceControllerImpl::_persistFlag(const std::string& key, std::atomic<bool>& flag,
                                                    bool value) {
    _setTreeValue(key, KValue(value));
    if (auto saved = _saveConfigToDisk(); !saved) {
        return saved;
    }
    flag = value;
    return {};
}

expected<void> InstanceControllerImpl::setAutoStart(bool enabled) {
    if (auto guarded = _guardInternalWrite(); !guarded) {
        return guarded;
    }
    const auto lock = getWriteLock();
    if (enabled == autoStart_) {
        return {};
    }
    if (auto persisted = _persistFlag("AutoStart", autoStart_, enabled); !persisted) {
        return persisted;
    }
    bool running = false;
    {
        // Waits for a load or start in progress, so that the answer is a settled one. The
        // configuration lock is already held here, so lifecycle code must not wait for that lock
        // while it holds lifecycleMutex_.
        std::lock_guard lifecycle(lifecycleMutex_);
        running = isInstanceRunning();
    }
    // Nothing to start, and turning the flag off does not stop an instance that runs.
    if (running) {
        return {};
    }
    return _autoStartInstance();
}

expected<void> InstanceControllerImpl::setAutoRestart(bool enabled) {
    if (auto guarded = _guardInternalWrite(); !guarded) {
        return guarded;
    }
    const auto lock = getWriteLock();
    if (enabled == autoRestart_) {
        return {};
    }
    if (auto persisted = _persistFlag("AutoRestart", autoRestart_, enabled); !persisted) {
        return persisted;
    }
    return _autoRestartInstance();
}

expected<void> InstanceControllerImpl::_autoStartInstance() {
    if (autoStart_) {
        const Identity identity = _identity();
        PLOG_DEBUG << "Automatically starting instance: " << identity.id.toString() << " ("
                   << identity.displayName << ")";
        // The old thread has to be joined first, since assigning to a std::thread that is still
        // joinable ends the program. The flag is raised before the new thread exists, so that the
        // worker does not find it cleared.
        _endThread(autoStartThread_, autoStartActive_);
        autoStartActive_ = true;
        autoStartThread_ = std::thread(&InstanceControllerImpl::autoStartWorker, this);
    } else {
        _endThread(autoStartThread_, autoStartActive_);
    }
    return {};
}

expected<void> InstanceControllerImpl::_autoRestartInstance() {
    // Ends the old worker in both cases: to turn the feature off, or to make room for a new
    // thread.
    _endThread(autoRestartThread_, autoRestartActive_);
    if (autoRestart_) {
        autoRestartActive_ = true;
        autoRestartThread_ = std::thread(&InstanceControllerImpl::autoRestartWorker, this);
    }
    return {};
}

// A worker that has already returned is still joinable and is collected here too. It must not be
// called from the thread it ends, which cannot join itself.
void InstanceControllerImpl::_endThread(std::thread& thread, std::atomic<bool>& runFlag) {
    if (thread.joinable()) {
        runFlag = false;
        thread.join();
    }
}

// True when the full 5 seconds have passed, false as soon as the run flag is seen cleared.
bool InstanceControllerImpl::_waitAPeriod(const std::atomic<bool>& runFlag) {
    const std::int64_t start = wallClockMilliseconds();
    while (wallClockMilliseconds() - start <= kAutoPeriodMs) {
        if (!runFlag) {
            return false;
        }
        std::this_thread::sleep_for(kRunFlagPoll);
    }
    return true;
}

void InstanceControllerImpl::autoStartWorker() {
    auto registration = api::thread::registerThreadScoped(ThreadType::Background, 1, sourceLabel());
    if (!registration) {
        PLOG_WARNING << "Failed to register thread: " << registration.error().message();
        return;
    }
    // The start comes first in the condition, so at least one attempt is made whatever the flag
    // says. The worker ends with the first success; keeping the instance running is the restart
    // worker's task.
    while (!startInstance() && autoStartActive_) {
        // A wait cut short by a cleared run flag is followed by one last attempt.
        (void)_waitAPeriod(autoStartActive_);
    }
}

void InstanceControllerImpl::autoRestartWorker() {
    auto registration = api::thread::registerThreadScoped(ThreadType::Background, 1, sourceLabel());
    if (!registration) {
        PLOG_WARNING << "Failed to register thread: " << registration.error().message();
        return;
    }
    // The last time at which the instance was not freshly started. _watchForRepeatedRestarts moves
    // it forward, and its distance from now tells how long the restarts have been going on.
    std::int64_t referenceTime = wallClockSeconds();
    while (autoRestartActive_) {
        _restartIfItShouldRun();
        _watchForRepeatedRestarts(referenceTime);
        if (!_waitAPeriod(autoRestartActive_)) {
            break;
        }
    }
}

// The caller must hold lifecycleMutex_. A paused instance counts as due as well, and an instance
// that was never meant to run does not.
InstanceControllerImpl::RestartDue InstanceControllerImpl::_restartDue() {
    // shouldRun_ changes only under lifecycleMutex_; read apart from the state, it could pair a
    // start that has just finished with the "not running" seen before it.
    if (!shouldRun_) {
        return RestartDue::No;
    }
    if (!isInstanceRunning()) {
        return RestartDue::Stopped;
    }
    return isInstancePaused() ? RestartDue::Paused : RestartDue::No;
}

void InstanceControllerImpl::_restartIfItShouldRun() {
    RestartDue due = RestartDue::No;
    {
        std::lock_guard lock(lifecycleMutex_);
        due = _restartDue();
    }
    if (due == RestartDue::No) {
        return;
    }
    const Identity identity = _identity();
    PLOG_DEBUG << "Automatically restarting " << (due == RestartDue::Paused ? "paused" : "stopped")
               << " instance: " << identity.id.toString() << " (" << identity.displayName << ")";
    expected<void> restarted;
    {
        // Taken anew after the log line above, which is written without the lock. The test and the
        // restart share this one hold, so nothing can change the state between them.
        std::lock_guard lock(lifecycleMutex_);
        // The host may have stopped or started the instance while the lock was released.
        if (_restartDue() == RestartDue::No) {
            return;
        }
        restarted = _restartInstance();
    }
    if (restarted) {
        PLOG_INFO << "Instance restarted successfully";
    } else {
        PLOG_DEBUG << "Failed to restart instance: " << restarted.error().message();
    }
}

// With the reference at 100 and an instance that restarts every few seconds, each round finds a
// start at most 9 seconds old and leaves the reference alone. At 131 the gap is 31, so the event
// is posted and the reference becomes 131; the next event can come at 162. A round that finds no
// instance, or one older than 9 seconds, sets the reference to now.
void InstanceControllerImpl::_watchForRepeatedRestarts(std::int64_t& referenceTime) {
    std::optional<std::int64_t> startTime;
    Uuid instanceId;
    {
        // The instance is held strongly only while lifecycleMutex_ is held, so an unload cannot
        // meet this reference and count it as a holder.
        std::lock_guard lock(lifecycleMutex_);
        if (auto weak = getInstance()) {
            if (const auto instance = weak->lock()) {
                startTime = instance->getStartTime();
                instanceId = instance->getInstanceId();
            }
        }
    }
    const std::int64_t now = wallClockSeconds();
    if (!startTime || now - *startTime > kFreshStartSeconds) {
        referenceTime = now;
        return;
    }
    if (now - referenceTime > kRestartAlarmSeconds) {
        PLOG_WARNING << "Instance is still starting after 30 seconds.";
        (void)api::events::postEvent(diagnosticsPayload(instanceId), "output", instanceId,
                                     "global");
        referenceTime = now;
    }
}

// ---- Persisting setters -------------------------------------------------------------------

expected<void> InstanceControllerImpl::setDisplayName(const std::string& name) {
    if (auto valid = _hasValidCharacters(name); !valid) {
        return valid;
    }
    if (auto fits = _fitsInFileNames(name); !fits) {
        return fits;
    }
    if (auto guarded = _firstFailure({&InstanceControllerImpl::_isInternal,
                                      &InstanceControllerImpl::_isInitialized,
                                      &InstanceControllerImpl::_isWritable});
        !guarded) {
        return guarded;
    }
    const auto lock = getWriteLock();
    const std::string newName = name.empty() ? instanceId_.toString() : name;
    if (newName == displayName_) {
        return {};
    }
    _setDisplayName(newName);
    _setTreeValue("DisplayName", KValue(newName));
    // The new name is saved into the file at its old place first, and the file is renamed
    // afterwards. If the move is refused, the old file already carries the new name.
    if (auto saved = _saveConfigToDisk(); !saved) {
        return saved;
    }
    return _moveConfigFile(_constructConfigPath(false));
}

// The group is not a key in the tree: it is the folder the file lies in, so changing it means
// moving the file. An empty name moves it to the top of the instances directory.
expected<void> InstanceControllerImpl::setGroupName(const std::string& name) {
    if (auto valid = _hasValidCharacters(name); !valid) {
        return valid;
    }
    if (auto fits = _fitsInAFolderName(name); !fits) {
        return fits;
    }
    if (auto internal = _isInternal(); !internal) {
        return internal;
    }
    const auto lock = getWriteLock();
    if (name == groupName_) {
        return {};
    }
    // Set before the path is built, which reads it. The plain name is asked for so that the file
    // keeps its display name; if the new group already has such a file, the move reports
    // FileExists.
    groupName_ = name;
    return _moveConfigFile(_constructConfigPath(true));
}

expected<void> InstanceControllerImpl::setReadOnly(bool readOnly) {
    // Leaves out _isWritable on purpose of the flag itself: it must be possible to clear it while
    // it is set.
    if (auto guarded = _firstFailure(
            {&InstanceControllerImpl::_isInitialized, &InstanceControllerImpl::_isInternal});
        !guarded) {
        return guarded;
    }
    const auto lock = getWriteLock();
    if (readOnly == readOnly_) {
        return {};
    }
    _setTreeValue("ReadOnly", KValue(readOnly));
    if (auto saved = _saveConfigToDisk(); !saved) {
        return saved;
    }
    readOnly_ = readOnly;
    return {};
}

// Turning persistence off deletes the file, and its folder if that becomes empty. Turning it on
// writes the current tree to the file, after choosing a name if there is none.
expected<void> InstanceControllerImpl::setPersistent(bool persistent) {
    if (auto guarded = _guardWrite(); !guarded) {
        return guarded;
    }
    if (persistent == persistent_) {
        return {};
    }
    const auto lock = getWriteLock();
    persistent_ = persistent;
    if (!persistent) {
        return _deleteConfigFileAndConditionallyTheGroupDirectory();
    }
    if (configFile_.empty()) {
        if (auto named = _nameFreeConfigFile(); !named) {
            return named;
        }
    }
    return _saveConfigToDisk();
}

expected<void> InstanceControllerImpl::_nameFreeConfigFile() {
    // The name may belong to another instance's file, which must never be overwritten.
    const std::string relativePath = _constructConfigPath(false);
    const auto path = _checkedPath(relativePath);
    if (!path) {
        // setPersistent has already raised the flag, so it is lowered again when no file name can
        // be had.
        persistent_ = false;
        return unexpected(path.error());
    }
    if (isTaken(*path)) {
        PLOG_ERROR << "Destination configuration file already exists: " << *path;
        persistent_ = false;
        return unexpected(QXErrc::FileExists);
    }
    configFile_ = relativePath;
    return {};
}

// Replaces the whole tree, then reads the names, flags and solution from it again. instanceId_ is
// not among them and keeps its value.
expected<void> InstanceControllerImpl::setConfig(pKValue&& config) {
    if (auto guarded = _guardWrite(); !guarded) {
        return guarded;
    }
    // The key readers need a value, and the file holds one JSON object.
    if (!config || config->getType() != KValueType::Map) {
        return unexpected(QXErrc::InvalidArgument);
    }
    const auto lock = getWriteLock();
    (void)configDict_->setValue(config);
    _setGroupAndDisplayName();
    if (auto read = _readConfigurationKeys(); !read) {
        return read;
    }
    return _saveConfigToDisk();
}

// For a controller that is not persistent this is a success that writes nothing.
expected<void> InstanceControllerImpl::save() {
    if (auto guarded = _guardWrite(); !guarded) {
        return guarded;
    }
    if (!isPersistent()) {
        return {};
    }
    const auto lock = getWriteLock();
    return _saveConfigToDisk();
}

expected<void> InstanceControllerImpl::setInstanceUuid(const Uuid& id) {
    if (auto guarded = _guardInternalWrite(); !guarded) {
        return guarded;
    }
    const auto lock = getWriteLock();
    if (id.isNil()) {
        return unexpected(QXErrc::InvalidArgument);
    }
    // The registry goes first, so a refusal leaves the field, the tree and the file with the old
    // id. A controller that was never registered has nothing to remap and carries on.
    if (auto remapped = InstanceControllerRegistry::remapUuid(instanceId_, id);
        !remapped && !isError(remapped, QXErrc::NotInRegistry)) {
        return remapped;
    }
    _setInstanceId(id);
    _setTreeValue("InstanceId", KValue(id.toString()));
    return _saveConfigToDisk();
}

expected<void> InstanceControllerImpl::setSolution(const std::weak_ptr<iface::Solution>& solution) {
    if (auto guarded = _guardWrite(); !guarded) {
        return guarded;
    }
    // Declared before the lock, so that a dropped manager is destroyed after it is released.
    std::shared_ptr<iface::SolutionManager> droppedManager;
    const auto lock = getWriteLock();
    // A loaded instance is linked to the present solution and its manager, so it has to be
    // unloaded before either is replaced.
    if (isInstanceLoaded()) {
        return unexpected(QXErrc::InstanceLoaded);
    }
    const auto live = solution.lock();
    if (!live) {
        return unexpected(QXErrc::InvalidArgument);
    }
    {
        // Both fields change under one lock, so no other thread can see the new solution together
        // with the old solution's manager.
        std::lock_guard fields(fieldsMutex_);
        solution_ = solution;
        droppedManager.swap(solutionManager_);
    }
    // The live tree still contains what was merged from the previous base, whereas a saved file
    // holds just the differences. Reading it again merges them with the new solution's base, since
    // the link is already set.
    if (auto loaded = _loadConfigFromDisk(); !loaded) {
        return loaded;
    }
    // Written after the reload, which may bring back the old id from the file. The save below then
    // records the difference from the new base.
    _setTreeValue("Solution", KValue(live->getId()));
    _mergeBaseConfig();
    return _saveConfigToDisk();
}

}  // namespace tavrin::qx
