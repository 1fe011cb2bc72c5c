#pragma once

// Declarations of the Lua binding layer's names, for headers that only mention them
// (parameter and member types). Include sol/sol.hpp to use them.

struct lua_State;

namespace sol {

enum class type : int;
enum class call_status : int;
enum class lib : unsigned char;

struct lua_nil_t;
using nil_t = lua_nil_t;
struct this_state;
struct this_main_state;
struct new_table;
struct ref_index;
struct no_construction;

class error;
class reference;
class object;
class table;
class function;
class protected_function;
class protected_function_result;
class unsafe_function_result;
class state_view;
class state;

template <class Table, class Key>
class table_proxy;
template <class T>
class usertype;
template <class F>
struct protect_t;
template <class... Functions>
struct overload_set;

}  // namespace sol
