#pragma once

#include <string>

namespace tavrin::qx {

// The plug-in the host loads unless --plugin names another: the one installed beside it
// (found from the host's own location, so an installed tree can be moved), or else the one
// built beside it in a build tree.
std::string defaultPluginPath();

}  // namespace tavrin::qx
