/*
 * Registers a tree implementation with the core's factory from inside a separately loaded module,
 * and passes error codes in and out. The tree is a thin wrapper that forwards to one made by the
 * core's DEFAULT creator. The exported functions have C linkage, so the program can look them up
 * by their plain names.
 */
#include "test_module.h"

#include <memory>

#include "qx/errors.h"
#include "qx/factory.h"
#include "qx/kvdict.h"

#define QX_TEST_MODULE_EXPORT __attribute__((visibility("default")))

namespace tavrin::qx::test {
namespace {

using TreeFactory = api::factory::Factory<iface::KVDict>;

// Wraps a tree made by the core, so that the module's creator itself creates through a factory.
class ModuleTree final : public iface::KVDict {
public:
    explicit ModuleTree(std::shared_ptr<iface::KVDict> inner) : inner_(std::move(inner)) {}

    std::unique_ptr<iface::KVDictRoot> getRoot() override { return inner_->getRoot(); }
    std::unique_ptr<iface::KVDictRoot> getRootAt(const std::string& path) override {
        return inner_->getRootAt(path);
    }
    expected<void> setValue(const pKValue& value) override { return inner_->setValue(value); }

private:
    std::shared_ptr<iface::KVDict> inner_;
};

// Runs inside a factory creation and calls the same factory again for the inner tree. A failed
// write gives null in place of a tree.
std::unique_ptr<iface::KVDict> createModuleTree() {
    auto inner = TreeFactory::create("DEFAULT").value();
    auto tree = std::make_unique<ModuleTree>(std::move(inner));
    // Locals are released in reverse order: the lock first, then the root it came from.
    auto root = tree->getRoot();
    auto lock = root->getWriteLock();
    if (!root->set("madeBy", KValue("test module"))) {
        return nullptr;
    }
    return tree;
}

}  // namespace
}  // namespace tavrin::qx::test

extern "C" {

QX_TEST_MODULE_EXPORT bool qxTestRegisterModuleTree() {
    using namespace tavrin::qx;
    return api::factory::Factory<iface::KVDict>::registerImplementation(test::kModuleTreeName,
                                                                        &test::createModuleTree)
        .has_value();
}

QX_TEST_MODULE_EXPORT void qxTestMakeModuleError(std::error_code* out) {
    *out = tavrin::qx::QXErrc::NotInRegistry;
}

// Error codes compare by value and by category address, so this holds only if the program and the
// module use one category object.
QX_TEST_MODULE_EXPORT bool qxTestIsNotInRegistry(const std::error_code* code) {
    return *code == tavrin::qx::QXErrc::NotInRegistry;
}
}
