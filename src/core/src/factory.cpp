/*
 * Keeps one process-wide table of implementation creators, keyed first by the mangled name of a
 * factory's function type and then by implementation name. Creators are held as `shared_ptr<const
 * void>`, so a single table serves interfaces of different types. The free functions at the end
 * forward to the shared registry and turn its null results into error codes. A single mutex guards
 * the table, and replaced or erased creators travel out of the locked section before they are
 * released.
 */
#include "qx/factory.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include <plog/Log.h>

#include "default_tree.h"
#include "immortal.h"
#include "qx/iface/script_engine.h"
#include "qx/kvdict.h"
#include "script_engine_default.h"

namespace tavrin::qx::internal {
namespace {

constexpr const char* kDefaultName = "DEFAULT";

using Creators = std::map<std::string, std::shared_ptr<const void>>;

template <class F>
std::string registryOf() {
    // The mangled name is the key as it stands; readableName() turns it into source form only for
    // log messages.
    return typeid(F).name();
}

std::string readableName(const std::string& registry) {
    int status = 0;
    // `__cxa_demangle` allocates its result with malloc, hence the `std::free` deleter. For
    // example, "3Foo" becomes "Foo", while text that cannot be demangled is logged unchanged.
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(registry.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : registry;
}

// The core's own implementations, present from the registry's first use.
void installCoreDefaults(std::map<std::string, Creators>& registries) {
    using TreeFactory = api::factory::Factory<iface::KVDict>;
    using ScriptEngineFactory =
        api::factory::Factory<iface::ScriptEngine, const std::string&, bool>;
    // The shared_ptr still destroys the value as a `Creator` after the type is erased, but whoever
    // reads it back has to cast to exactly this `Creator` type.
    registries[registryOf<TreeFactory>()][kDefaultName] =
        std::make_shared<const TreeFactory::Creator>(&createDefaultTree);
    registries[registryOf<ScriptEngineFactory>()][kDefaultName] =
        std::make_shared<const ScriptEngineFactory::Creator>(&createDefaultScriptEngine);
}

class FactoryRegistry {
public:
    // Runs before any store() can, so a creator stored later under the default name replaces the
    // core's own.
    FactoryRegistry() { installCoreDefaults(registries_); }

    // Returns the creator it replaced, to be released after the lock.
    std::shared_ptr<const void> store(const std::string& registry, const std::string& name,
                                      std::shared_ptr<const void> creator) {
        std::lock_guard lock(mutex_);
        auto& slot = registries_[registry][name];
        // After the swap `creator` holds the old entry, or null when the name was new. Destroying
        // a creator can run destructors of whatever it captured, and one that came back to this
        // registry would block on the mutex if it were still held.
        std::swap(slot, creator);
        return creator;
    }

    // Hands out shared ownership, so a creator found here stays usable even if another thread
    // replaces or erases it meanwhile.
    std::shared_ptr<const void> find(const std::string& registry, const std::string& name) {
        std::lock_guard lock(mutex_);
        const auto creators = registries_.find(registry);
        if (creators == registries_.end()) {
            return nullptr;
        }
        const auto found = creators->second.find(name);
        return found == creators->second.end() ? nullptr : found->second;
    }

    std::shared_ptr<const void> erase(const std::string& registry, const std::string& name) {
        std::lock_guard lock(mutex_);
        const auto creators = registries_.find(registry);
        if (creators == registries_.end()) {
            return nullptr;
        }
        // Extracting the node lets its creator be moved out to the caller instead of being
        // destroyed under the lock.
        auto node = creators->second.extract(name);
        return node ? std::move(node.mapped()) : nullptr;
    }

private:
    std::mutex mutex_;
    std::map<std::string, Creators> registries_;
};

FactoryRegistry& factoryRegistry() {
    static Immortal<FactoryRegistry> registry;
    return registry.get();
}

}  // namespace

expected<void> storeFactoryCreator(const std::string& registry, const std::string& name,
                                   std::shared_ptr<const void> creator) {
    // Null must not be stored, because find() and erase() use null to mean that there is no such
    // entry.
    if (!creator) {
        return unexpected(QXErrc::InvalidArgument);
    }
    if (factoryRegistry().store(registry, name, std::move(creator))) {
        PLOG_DEBUG << "Implementation \"" << name << "\" of " << readableName(registry)
                   << " replaced";
    }
    return {};
}

expected<std::shared_ptr<const void>> findFactoryCreator(const std::string& registry,
                                                         const std::string& name) {
    auto creator = factoryRegistry().find(registry, name);
    if (!creator) {
        return unexpected(QXErrc::NotFound);
    }
    return creator;
}

expected<void> eraseFactoryCreator(const std::string& registry, const std::string& name) {
    if (!factoryRegistry().erase(registry, name)) {
        return unexpected(QXErrc::NotFound);
    }
    return {};
}

void logFactoryCreatorFailure(const std::string& registry, const std::string& name,
                              const char* reason) {
    PLOG_ERROR << "Implementation \"" << name << "\" of " << readableName(registry)
               << " failed: " << reason;
}

}  // namespace tavrin::qx::internal
