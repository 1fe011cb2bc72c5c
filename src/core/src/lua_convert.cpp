/*
 * Converts between KValue trees and values on a Lua stack, in both directions. Pushing recurses
 * from pushAtDepth() through pushMap() and pushList(); reading goes through a Reader, which tracks
 * the tables it is inside and any limits. The sol2 functions at the end wrap the same routines,
 * placing the object on the stack and using a StackRestorer around the work. Values meant for a
 * tree are read with limits and fail with a message when they exceed them, while plain reads turn
 * what they cannot convert into Undefined.
 */
#include "qx/lua_convert.h"

#include <lauxlib.h>
#include <lua.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <sol/sol.hpp>

#include "lua_stack.h"

namespace tavrin::qx::internal {
namespace {

using api::lua::kMaxDepth;

int tableSizeHint(std::size_t size) {
    // Lua takes the size as an int. It only preallocates, so clamping a larger size costs speed
    // and loses no elements.
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

void reserveStack(lua_State* L, int slots) {
    // `lua_checkstack` reports failure by its result and raises no Lua error, so it can be turned
    // into a C++ exception here.
    if (!lua_checkstack(L, slots)) {
        throw std::bad_alloc();
    }
}

bool holdsValue(const pKValue& value) {
    return value && !value->isUndefined();
}

void pushAtDepth(lua_State* L, const KValue& value, int depth);

void pushMap(lua_State* L, const KValue::Map& children, int depth) {
    lua_createtable(L, 0, tableSizeHint(children.size()));
    for (const auto& [key, child] : children) {
        // Assigning nil to a table field is the same as leaving it out, so Undefined children are
        // skipped.
        if (holdsValue(child)) {
            lua_pushlstring(L, key.data(), key.size());
            pushAtDepth(L, *child, depth + 1);
            lua_rawset(L, -3);
        }
    }
}

void pushList(lua_State* L, const KValue::List& children, int depth) {
    lua_createtable(L, tableSizeHint(children.size()), 0);
    for (std::size_t index = 0; index < children.size(); ++index) {
        // A skipped item leaves a gap and the rest keep their positions. The list [7, Undefined,
        // 9] becomes a table with keys 1 and 3, which reads back as a map with keys "1" and "3".
        if (holdsValue(children[index])) {
            pushAtDepth(L, *children[index], depth + 1);
            lua_rawseti(L, -2, static_cast<lua_Integer>(index) + 1);
        }
    }
}

// Leaves exactly one new value on the stack whichever branch runs; pushMap() and pushList() rely
// on that for their relative indexes.
void pushAtDepth(lua_State* L, const KValue& value, int depth) {
    // Room for a table, a key and a value at this level; each nested call reserves its own.
    reserveStack(L, 3);
    switch (value.getType()) {
        case KValueType::Bool:
            lua_pushboolean(L, value.getValueOr(false) ? 1 : 0);
            return;
        case KValueType::Int:
            lua_pushinteger(L, value.getValueOr<std::int64_t>(0));
            return;
        case KValueType::Double:
            lua_pushnumber(L, value.getValueOr(0.0));
            return;
        case KValueType::String: {
            const std::string text = value.getValueOr(std::string());
            lua_pushlstring(L, text.data(), text.size());
            return;
        }
        case KValueType::Map:
            // Containers at depths 0 to kMaxDepth are converted. A deeper one falls through to
            // nil, and its key or position is then absent from the parent table.
            if (depth <= kMaxDepth) {
                pushMap(L, *value.getMap(), depth);
                return;
            }
            break;
        case KValueType::List:
            if (depth <= kMaxDepth) {
                pushList(L, *value.getList(), depth);
                return;
            }
            break;
        case KValueType::Undefined:
            break;
    }
    lua_pushnil(L);
}

// What one conversion from Lua may make: how many nodes, and how many levels (the top value
// taking the first).
struct ReadLimits {
    // The defaults impose no limit of their own, so a plain read is bounded only by kMaxDepth in
    // readTable().
    std::size_t nodes = std::numeric_limits<std::size_t>::max();
    std::size_t levels = std::numeric_limits<std::size_t>::max();
};

enum class Overrun { None, Nodes, Levels };

// One conversion from Lua, with the tables on the way down from the top value. Once a limit is
// passed it converts nothing more, and its result is to be dropped.
class Reader {
public:
    explicit Reader(lua_State* L, ReadLimits limits = {}) : L_(L), limits_(limits) {}

    Overrun overrun() const { return overrun_; }

    // Converts the value at `index` and leaves the stack as it found it. Functions, userdata,
    // threads and nil all become Undefined, but still count as nodes.
    KValue read(int index, int depth) {
        if (!countNode(depth)) {
            return KValue();
        }
        switch (lua_type(L_, index)) {
            case LUA_TBOOLEAN:
                return KValue(lua_toboolean(L_, index) != 0);
            case LUA_TNUMBER:
                // Keeps Lua's number subtypes apart: 1 is read as an integer and 1.0 as a double.
                if (lua_isinteger(L_, index)) {
                    return KValue(static_cast<std::int64_t>(lua_tointeger(L_, index)));
                }
                return KValue(static_cast<double>(lua_tonumber(L_, index)));
            case LUA_TSTRING: {
                std::size_t length = 0;
                const char* text = lua_tolstring(L_, index, &length);
                return KValue(std::string(text, length));
            }
            case LUA_TTABLE:
                // The index is made absolute because walking the table pushes more values, which
                // would shift what a relative index refers to.
                return readTable(lua_absindex(L_, index), depth);
            default:
                return KValue();
        }
    }

private:
    struct Entry {
        std::optional<lua_Integer> position;  // an integer key
        bool textKey = false;                 // a string key, which wins over a number's text
        std::string text;
        pKValue value;
    };

    // Counts a node at `depth`; false once a limit has been passed.
    bool countNode(int depth) {
        // The first limit passed is remembered and not overwritten. Depth counts from 0, so with
        // `levels` at 2 a table and its direct values pass, and anything inside a nested table, at
        // depth 2, is an overrun.
        if (overrun_ == Overrun::None) {
            if (++nodes_ > limits_.nodes) {
                overrun_ = Overrun::Nodes;
            } else if (static_cast<std::size_t>(depth) >= limits_.levels) {
                overrun_ = Overrun::Levels;
            }
        }
        return overrun_ == Overrun::None;
    }

    KValue readTable(int index, int depth) {
        const void* table = lua_topointer(L_, index);
        // Only the tables currently being walked are on the path. A table that contains itself
        // therefore yields Undefined at the inner reference, while one used in two separate places
        // is converted twice.
        if (depth > kMaxDepth || std::find(path_.begin(), path_.end(), table) != path_.end()) {
            return KValue();
        }
        reserveStack(L_, 4);
        path_.push_back(table);
        std::vector<Entry> entries;
        lua_pushnil(L_);
        // `lua_next` takes the previous key and pushes the next key and its value, so at the top
        // of the loop body the value is last and the key just below it.
        while (lua_next(L_, index) != 0) {
            // Entries whose keys are neither strings nor numbers are dropped with their values,
            // which are not read or counted.
            if (auto entry = readKey(lua_gettop(L_) - 1)) {
                entry->value = std::make_shared<KValue>(read(lua_gettop(L_), depth + 1));
                entries.push_back(std::move(*entry));
            }
            // Removes the value and leaves the key, which the next `lua_next` call needs.
            lua_pop(L_, 1);
            if (overrun_ != Overrun::None) {
                lua_pop(L_, 1);  // the key, which lua_next would have taken
                break;
            }
        }
        path_.pop_back();
        if (overrun_ != Overrun::None) {
            return KValue();
        }
        // An empty table becomes an empty map, so an empty list pushed to Lua does not come back
        // as a list.
        return isSequence(entries) ? makeList(std::move(entries)) : makeMap(std::move(entries));
    }

    // Never converts the key in place: lua_next needs it unchanged.
    std::optional<Entry> readKey(int index) {
        Entry entry;
        switch (lua_type(L_, index)) {
            case LUA_TSTRING: {
                std::size_t length = 0;
                const char* text = lua_tolstring(L_, index, &length);
                entry.text.assign(text, length);
                entry.textKey = true;
                return entry;
            }
            case LUA_TNUMBER:
                if (lua_isinteger(L_, index)) {
                    entry.position = lua_tointeger(L_, index);
                    entry.text = std::to_string(*entry.position);
                } else {
                    // `lua_tostring` turns a number into a string in its stack slot, so it is
                    // given a copy and the real key stays a number.
                    lua_pushvalue(L_, index);
                    entry.text = lua_tostring(L_, -1);
                    lua_pop(L_, 1);
                }
                return entry;
            default:
                return std::nullopt;
        }
    }

    // Keys are distinct, so n integer keys all within 1..n are exactly 1..n.
    static bool isSequence(const std::vector<Entry>& entries) {
        // Keys 1, 2 and 3 in any order make a list. Keys 1 and 3 do not, because 3 exceeds the
        // count of 2. Dropped entries are not counted, so {10, 20, [true] = 1} is still a list of
        // two.
        const auto count = static_cast<lua_Integer>(entries.size());
        return count > 0 && std::all_of(entries.begin(), entries.end(), [count](const Entry& e) {
                   return e.position && *e.position >= 1 && *e.position <= count;
               });
    }

    static KValue makeList(std::vector<Entry> entries) {
        KValue result{KValue::List{}};
        auto& list = *result.getList();
        list.resize(entries.size());
        for (auto& entry : entries) {
            // Lua may deliver the keys in any order, so each value is placed by its position.
            // isSequence() has ensured that the positions are in range and that every slot gets
            // filled.
            list[static_cast<std::size_t>(*entry.position - 1)] = std::move(entry.value);
        }
        return result;
    }

    static KValue makeMap(std::vector<Entry> entries) {
        KValue result{KValue::Map{}};
        auto& map = *result.getMap();
        // String keys go in first and number keys only fill what is free. With t["1"] = "a" and
        // t[1] = "b" the map holds "1": "a", whatever order Lua listed them in.
        for (auto& entry : entries) {
            if (entry.textKey) {
                map.insert_or_assign(entry.text, entry.value);
            }
        }
        for (auto& entry : entries) {
            if (!entry.textKey) {
                map.try_emplace(std::move(entry.text), std::move(entry.value));
            }
        }
        return result;
    }

    lua_State* L_;
    ReadLimits limits_;
    std::size_t nodes_ = 0;
    Overrun overrun_ = Overrun::None;
    // Pushed and popped by readTable(), so it holds just the ancestors of the value being read.
    std::vector<const void*> path_;
};

std::string overrunText(Overrun overrun) {
    if (overrun == Overrun::Nodes) {
        return "value is too large for a tree: it has more than " +
               std::to_string(api::lua::kMaxTreeValueNodes) + " nodes";
    }
    return "value is too deep for its key: a tree has at most " + std::to_string(kMaxTreeDepth) +
           " levels";
}

}  // namespace

void pushValue(lua_State* L, const KValue& value) {
    pushAtDepth(L, value, 0);
}

// Without limits nothing is reported: tables nested too deeply simply become Undefined.
KValue readValue(lua_State* L, int index) {
    return Reader(L).read(index, 0);
}

std::string errorText(lua_State* L, int index) {
    switch (lua_type(L, index)) {
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* text = lua_tolstring(L, index, &length);
            return std::string(text, length);
        }
        case LUA_TNUMBER: {
            StackRestorer restore(L);
            // Converts a copy, so the error value on the caller's stack stays a number.
            lua_pushvalue(L, index);
            return lua_tostring(L, -1);
        }
        default:
            // Names the type without converting the object, so no `__tostring` metamethod runs
            // while an error is being handled.
            return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
    }
}

}  // namespace tavrin::qx::internal

namespace tavrin::qx::api::lua {

void pushValue(lua_State* L, const KValue& value) {
    internal::pushValue(L, value);
}

sol::object toSolObject(const KValue& value, lua_State* L) {
    internal::StackRestorer restore(L);
    internal::pushValue(L, value);
    // The returned object takes its own reference to the value before `restore` is destroyed, so
    // it does not depend on the stack slot.
    return sol::object(L, -1);
}

KValue fromSolObject(const sol::object& object) {
    lua_State* L = object.lua_state();
    // An object without a Lua state holds nothing that could be pushed, so it counts as Undefined.
    if (L == nullptr) {
        return KValue();
    }
    internal::reserveStack(L, 1);
    internal::StackRestorer restore(L);
    object.push();
    return internal::readValue(L, -1);
}

tl::expected<KValue, std::string> fromSolObjectForTree(const sol::object& object,
                                                       std::size_t segments) {
    // `segments` is the number of levels the key's path already uses. This test comes before the
    // one for an empty object, so a key that is too deep fails whatever the value is.
    if (segments >= kMaxTreeDepth) {
        return tl::unexpected(internal::overrunText(internal::Overrun::Levels));
    }
    lua_State* L = object.lua_state();
    if (L == nullptr) {
        return KValue();
    }
    internal::reserveStack(L, 1);
    internal::StackRestorer restore(L);
    object.push();
    return readTreeValue(L, -1, segments);
}

tl::expected<KValue, std::string> readTreeValue(lua_State* L, int index, std::size_t segments) {
    using internal::Overrun;
    // Also keeps the unsigned subtraction below from wrapping round to a huge limit.
    if (segments >= kMaxTreeDepth) {
        return tl::unexpected(internal::overrunText(Overrun::Levels));
    }
    internal::StackRestorer restore(L);
    // The path and the value share the tree's depth. If the tree allowed 10 levels and the key
    // used 8, the value could have 2: a table and its plain values.
    internal::Reader reader(L, {kMaxTreeValueNodes, kMaxTreeDepth - segments});
    KValue value = reader.read(index, 0);
    // After an overrun the value may be incomplete, so it is replaced by an error and never
    // returned in part.
    if (reader.overrun() != Overrun::None) {
        return tl::unexpected(internal::overrunText(reader.overrun()));
    }
    return value;
}

sol::table getSolTable(const std::vector<float>& values, lua_State* L) {
    internal::StackRestorer restore(L);
    lua_createtable(L, internal::tableSizeHint(values.size()), 0);
    for (std::size_t index = 0; index < values.size(); ++index) {
        lua_pushnumber(L, static_cast<lua_Number>(values[index]));
        // Lua sequences start at 1, so the first float goes to position 1.
        lua_rawseti(L, -2, static_cast<lua_Integer>(index) + 1);
    }
    return sol::table(L, -1);
}

}  // namespace tavrin::qx::api::lua
