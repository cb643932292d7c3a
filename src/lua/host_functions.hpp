// The host functions of the main states, registered by script kind when setupLuaState makes a state:
// group A (every kind), group B (the kind's own), then tavix_debug_print; every function bound to the
// context of the request that made the state. Also the latest-version check's acceptance rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qel/util_types.hpp"
#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::lua {

// Sets the globals of a main state of `mode`, in registration order. Stack unchanged.
void registerMainHostFunctions(lua_State* L, ScriptMode mode, const RefType& ref);

// The answer of the latest-version request as the script sees it: the text itself when it has at
// most 100 characters and one of its lines is made only of 0-9, A-Z, a-z, "." and "-"; else "?".
std::string acceptedLatestVersion(std::string_view answer);

}  // namespace tavix::lua
