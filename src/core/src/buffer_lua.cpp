/*
 * Wraps a shared buffer for Lua scripts, which can read its properties but get no access to its
 * bytes through the methods bound here. Each getter goes through one validity check, so an empty
 * wrapper raises an error instead of dereferencing null.
 */
#include "qx/buffer_lua.h"

#include <lua.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

#include <sol/sol.hpp>

namespace tavrin::qx {

BufferLua::BufferLua(std::shared_ptr<iface::Buffer> buffer) : buffer_(std::move(buffer)) {}

BufferLua::BufferLua(std::shared_ptr<iface::Buffer> buffer, lua_State* L)
    : buffer_(std::move(buffer)) {
    // The collector does not see the buffer's own memory, so it is pushed on by that amount. A
    // 1920 x 1080 UInt8 buffer gives 2025; one below 1024 bytes gives 0 and no step.
    const std::size_t kilobytes = buffer_ ? buffer_->sizeBytes() / 1024 : 0;
    if (kilobytes > 0) {
        (void)lua_gc(L, LUA_GCSTEP, static_cast<int>(std::min<std::size_t>(kilobytes, INT_MAX)));
    }
}

// Thrown from a bound method, the exception reaches the script as a Lua error with this text.
const iface::Buffer& BufferLua::valid() const {
    if (!buffer_) {
        throw std::runtime_error("buffer is not valid");
    }
    return *buffer_;
}

int BufferLua::getWidth() const {
    return valid().width();
}
int BufferLua::getHeight() const {
    return valid().height();
}
int BufferLua::getDataType() const {
    return static_cast<int>(valid().dataType());
}
std::string BufferLua::getName() const {
    return valid().name();
}

bool BufferLua::luaInit(sol::state_view& lua) {
    // A second call on the same state leaves the existing binding alone and reports false.
    if (lua["BufferLua"] != sol::lua_nil) {
        return false;
    }
    lua.new_usertype<BufferLua>("BufferLua");
    sol::table methods = lua["BufferLua"];
    methods["isValid"] = &BufferLua::isValid;
    methods["getWidth"] = &BufferLua::getWidth;
    methods["getHeight"] = &BufferLua::getHeight;
    methods["getDataType"] = &BufferLua::getDataType;
    methods["getName"] = &BufferLua::getName;
    return true;
}

}  // namespace tavrin::qx
