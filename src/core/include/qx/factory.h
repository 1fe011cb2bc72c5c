#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "qx/errors.h"
#include "qx/export.h"

namespace tavrin::qx {
namespace internal {

// The process-wide registry behind every Factory lives in the core library. `registry` tells
// the specialisations apart: the mangled name of the Factory type, the same in every module.
// Creators are stored type-erased and handed out as shared pointers, so a creator stays alive
// for a call that races its replacement.
QX_API expected<void> storeFactoryCreator(const std::string& registry, const std::string& name,
                                          std::shared_ptr<const void> creator);
QX_API expected<std::shared_ptr<const void>> findFactoryCreator(const std::string& registry,
                                                                const std::string& name);
QX_API expected<void> eraseFactoryCreator(const std::string& registry, const std::string& name);
QX_API void logFactoryCreatorFailure(const std::string& registry, const std::string& name,
                                     const char* reason);

}  // namespace internal

namespace api::factory {

// Named implementations of an interface I, made from Args.
//  - A second registration under a name replaces the first and succeeds, so a reloaded module
//    or a test can swap an implementation. An empty creator is refused with InvalidArgument.
//  - create: an unknown name gives NotFound; a creator that returns null or throws a
//    std::exception gives OperationFailed (the exception is logged, never passed on). The
//    creator runs outside the registry's lock, so it may itself create through a factory.
//  - The core registers its own "DEFAULT" implementations (trees, script engines) inside the
//    registry's construction on first use, never from a static initialiser.
template <class I, class... Args>
class Factory {
public:
    using Creator = std::function<std::unique_ptr<I>(Args...)>;

    static expected<void> registerImplementation(const std::string& name, Creator creator) {
        if (!creator) {
            return unexpected(QXErrc::InvalidArgument);
        }
        return internal::storeFactoryCreator(registryName(), name,
                                             std::make_shared<const Creator>(std::move(creator)));
    }

    static expected<std::shared_ptr<I>> create(const std::string& name, Args... args) {
        auto found = internal::findFactoryCreator(registryName(), name);
        if (!found) {
            return unexpected(found.error());
        }
        const auto& creator = *static_cast<const Creator*>(found->get());
        try {
            std::shared_ptr<I> made = creator(std::forward<Args>(args)...);
            if (!made) {
                internal::logFactoryCreatorFailure(registryName(), name, "returned nothing");
                return unexpected(QXErrc::OperationFailed);
            }
            return made;
        } catch (const std::exception& error) {
            internal::logFactoryCreatorFailure(registryName(), name, error.what());
            return unexpected(QXErrc::OperationFailed);
        }
    }

    // NotFound when nothing is registered under the name.
    static expected<void> unregisterImplementation(const std::string& name) {
        return internal::eraseFactoryCreator(registryName(), name);
    }

    // The creator registered under the name, so that a test can put it back after a swap.
    static std::optional<Creator> getImplementation(const std::string& name) {
        auto found = internal::findFactoryCreator(registryName(), name);
        if (!found) {
            return std::nullopt;
        }
        return *static_cast<const Creator*>(found->get());
    }

private:
    static std::string registryName() { return typeid(Factory).name(); }
};

}  // namespace api::factory
}  // namespace tavrin::qx
