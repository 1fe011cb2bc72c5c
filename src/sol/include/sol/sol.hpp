#pragma once

// The Lua binding layer: a source-compatible subset of the sol2 3.3 interface.

#include "sol/binding.hpp"
#include "sol/error.hpp"
#include "sol/forward.hpp"
#include "sol/function.hpp"
#include "sol/object.hpp"
#include "sol/reference.hpp"
#include "sol/stack.hpp"
#include "sol/state.hpp"
#include "sol/state_view.hpp"
#include "sol/table.hpp"
#include "sol/types.hpp"
#include "sol/usertype.hpp"
