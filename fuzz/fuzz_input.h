#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <sol/sol.hpp>

namespace tavrin::qx::fuzz {

// Reads a fuzzer's input front to back; past its end every read gives zeros, so any input
// decodes to something.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return position_ >= size_; }

    std::uint8_t byte() { return empty() ? 0 : data_[position_++]; }

    template <class T>
    T raw() {
        unsigned char bytes[sizeof(T)] = {};
        for (auto& b : bytes) {
            b = byte();
        }
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    std::string text() {
        std::string result;
        for (std::size_t length = byte() % 40; length > 0 && !empty(); --length) {
            result.push_back(static_cast<char>(byte()));
        }
        return result;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// Pushes one Lua value decoded from the input: any of Lua's kinds, tables nested a few levels
// deep, tables that contain themselves, and `extra` (when not nil) as a value of its own.
inline void pushValue(lua_State* L, FuzzInput& input, const sol::object& extra, int depth = 0) {
    lua_checkstack(L, 4);
    switch (input.byte() % 11) {
        case 0:
            lua_pushnil(L);
            break;
        case 1:
            lua_pushboolean(L, input.byte() & 1);
            break;
        case 2:
            lua_pushinteger(L, input.raw<lua_Integer>());
            break;
        case 3:
            lua_pushinteger(L, static_cast<std::int8_t>(input.byte()));
            break;
        case 4:
            lua_pushnumber(L, input.raw<lua_Number>());
            break;
        case 5: {
            const std::string text = input.text();
            lua_pushlstring(L, text.data(), text.size());
            break;
        }
        case 6:
        case 7: {
            lua_newtable(L);
            const bool sequence = input.byte() & 1;
            const int entries = depth < 4 ? input.byte() % 6 : 0;
            for (int entry = 1; entry <= entries; ++entry) {
                if (sequence) {
                    lua_pushinteger(L, entry);
                } else {
                    pushValue(L, input, extra, depth + 1);
                }
                pushValue(L, input, extra, depth + 1);
                if (lua_isnil(L, -2) || (lua_type(L, -2) == LUA_TNUMBER &&
                                         lua_tonumber(L, -2) != lua_tonumber(L, -2))) {
                    lua_pop(L, 2);  // Lua refuses nil and NaN keys
                } else {
                    lua_rawset(L, -3);
                }
            }
            if (input.byte() % 8 == 0) {
                lua_pushstring(L, "self");
                lua_pushvalue(L, -2);
                lua_rawset(L, -3);
            }
            break;
        }
        case 8:
            lua_pushcfunction(L, [](lua_State*) { return 0; });
            break;
        case 9:
            lua_newuserdatauv(L, 8, 0);
            break;
        default:
            if (extra.valid()) {
                extra.push(L);
            } else {
                lua_pushnil(L);
            }
            break;
    }
}

// A panic outside any protected call throws, as the core's states do, instead of aborting.
inline int throwingPanic(lua_State* L) {
    const char* message = lua_tostring(L, -1);
    throw sol::error(message != nullptr ? message : "Lua panic");
}

}  // namespace tavrin::qx::fuzz
