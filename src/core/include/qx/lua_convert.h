#pragma once

// The only conversions between values and Lua. They lock nothing: the caller has exclusive use
// of the state (it holds the state's lock). They raise no Lua error of their own and may throw
// only when memory runs out (outside a protected call, Lua's memory error arrives as an
// exception through the engine's panic function).
//
// To Lua: Undefined is nil, Bool a boolean, Int an integer, Double a float, String a string,
// a Map a table with string keys and a List a sequence 1..n in which Undefined elements leave
// holes.
//
// From Lua: nil (or no value) is Undefined; a boolean Bool; an integer Int; a float Double
// (2.0 stays Double); a string String, whole; functions, userdata and threads are Undefined.
// A table whose keys are exactly 1..n (n >= 1) is a List and any other table, an empty one
// included, is a Map: string keys are kept, integer keys become their decimal text, float keys
// the text Lua writes for them, and keys of other types are left out. When a string key and a
// number key give the same text, the string key's value wins.
//
// Both directions stop at kMaxDepth levels of nesting (a deeper table is Undefined, or nil),
// and from Lua a table already being converted further up (a cycle) is Undefined, so neither
// recursion can overflow the stack. A table reached along several paths without a cycle is
// converted on each of them, since a KValue is a tree.

#include <cstddef>
#include <string>
#include <vector>

#include <sol/forward.hpp>
#include <tl/expected.hpp>

#include "qx/export.h"
#include "qx/kvalue.h"

struct lua_State;

namespace tavrin::qx::api::lua {

inline constexpr int kMaxDepth = 64;

// Most nodes a value converted for a tree may have; every value counts, tables included. A few
// small tables shared along many paths stand for exponentially many nodes, which no tree should
// be made to hold.
inline constexpr std::size_t kMaxTreeValueNodes = 100000;

// A Lua value made in the state `L` (any live thread of it).
QX_API sol::object toSolObject(const KValue& value, lua_State* L);

// The same conversion pushed onto the stack of `L`, with no reference made: for a value handed
// straight to a Lua call on a hot path.
QX_API void pushValue(lua_State* L, const KValue& value);

// An object with no state is Undefined.
QX_API KValue fromSolObject(const sol::object& object);

// As fromSolObject, for a value to be stored at the end of a tree path of `segments` segments.
// Refused, with a text naming the bound, when it would have more than kMaxTreeValueNodes nodes
// or reach deeper than kMaxTreeDepth levels of the tree; the conversion stops as soon as it
// knows.
QX_API tl::expected<KValue, std::string> fromSolObjectForTree(const sol::object& object,
                                                              std::size_t segments);

// As fromSolObjectForTree, for the value at `index` of L's stack, read where it stands: no
// reference is made, for a C function converting its own argument.
QX_API tl::expected<KValue, std::string> readTreeValue(lua_State* L, int index,
                                                       std::size_t segments);

// A sequence 1..n of float numbers, in the state `L`.
QX_API sol::table getSolTable(const std::vector<float>& values, lua_State* L);

}  // namespace tavrin::qx::api::lua
