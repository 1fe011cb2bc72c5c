#pragma once

// What a script holds for a buffer: a value (copied into Lua, destroyed by the garbage
// collector) that shares the buffer. It may hold no buffer, since createBuffer can refuse:
// isValid() tells, and every other method raises a Lua error then instead of touching it.

#include <memory>
#include <string>

#include <sol/forward.hpp>

#include "qx/buffer.h"
#include "qx/export.h"

struct lua_State;

namespace tavrin::qx {

class QX_API BufferLua {
public:
    explicit BufferLua(std::shared_ptr<iface::Buffer> buffer);
    // For a value about to be handed to a script of the state `L`. Lua's collector sees only the
    // small value, not the memory behind it, so it is told of that memory (a collection step
    // sized by the buffer): buffers that scripts drop are then reclaimed in step with their size.
    BufferLua(std::shared_ptr<iface::Buffer> buffer, lua_State* L);

    const std::shared_ptr<iface::Buffer>& buffer() const noexcept { return buffer_; }

    // The Lua methods.
    bool isValid() const { return buffer_ != nullptr; }
    int getWidth() const;
    int getHeight() const;
    int getDataType() const;
    std::string getName() const;

    // The core's "buffer" Lua init handler: registers the usertype "BufferLua" with the methods
    // above. False, changing nothing, when the state already has a global of that name.
    static bool luaInit(sol::state_view& lua);

private:
    const iface::Buffer& valid() const;

    std::shared_ptr<iface::Buffer> buffer_;
};

}  // namespace tavrin::qx
