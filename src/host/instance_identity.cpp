#include "instance_identity.h"

#include <utility>

#include "qx/kvalue.h"
#include "qx/util.h"

namespace tavrin::qx {
namespace {

std::string textAt(const KValue& config, const std::string& key) {
    const pKValue child = config.getChildIfSet(key);
    return child ? child->getValueOr<std::string>("") : std::string();
}

Uuid idFrom(const std::string& text) {
    const Uuid parsed(text);
    return parsed.isNil() ? Uuid::randomUuid() : parsed;
}

}  // namespace

std::string InstanceIdentity::displayName() const {
    return storedName.empty() ? id.toString() : storedName;
}

tl::expected<InstanceIdentity, std::string> readInstanceIdentity(
    const std::optional<std::filesystem::path>& configFile) {
    if (!configFile) {
        return InstanceIdentity{Uuid::randomUuid(), ""};
    }
    const auto loaded = api::util::loadJsonFromDisk(configFile->string());
    if (!loaded) {
        return tl::unexpected("cannot read instance configuration '" + configFile->string() +
                              "': " + loaded.error().message());
    }
    const KValue& config = **loaded;
    if (!config.isMap()) {
        return tl::unexpected("instance configuration '" + configFile->string() +
                              "' is not a JSON object");
    }
    std::string name = textAt(config, "DisplayName");
    if (name.empty()) {
        name = configFile->stem().string();
    }
    return InstanceIdentity{idFrom(textAt(config, "InstanceId")), std::move(name)};
}

}  // namespace tavrin::qx
