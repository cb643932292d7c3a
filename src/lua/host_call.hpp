// The conventions of the raw host functions of module lua: reading a typed argument (readArgument),
// pushing a function behind the failure guard (pushRawFunction), and setting a context-bound,
// Lua-log-timed function as a global (registerHostFunction).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qel/util_types.hpp"
#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::lua {

using scripting::lua_modded::RawHostFunction;
using scripting::lua_modded::StackValue;

// The phrase that starts the Lua error of a failed host function.
inline constexpr const char* kHostFailureLeadIn = "Tavix host exception in ";

// The argument at `position`, or LuaError "Wrong paramater <position>" when it is missing or of a
// kind T does not accept.
template <class T>
T readArgument(lua_State* L, int position) {
  std::optional<T> value = StackValue<T>::read(L, position);
  if (!value) throw LuaError("Wrong paramater " + std::to_string(position));
  return std::move(*value);
}

// Pushes one callable host-function value running f behind the failure guard: a failure prints
// "ERROR: Lua IOerror in <name>: ..." (text reads) or "ERROR: Lua error in <name>: ..." (anything
// else) and becomes a Lua error in the calling script that names the function. Pushes one value.
void pushRawFunction(lua_State* L, RawHostFunction f, const std::string& name);

// Sets the global `name` to f behind the failure guard of pushRawFunction. Stack unchanged.
void setRawGlobal(lua_State* L, const std::string& name, RawHostFunction f);

// A raw host function bound to the context that created its state.
using BoundHostFunction = std::function<int(const RefType&, lua_State*)>;

// Sets the global `name` to f bound to `ref`, each call timed in the Lua log under `name` (no line
// when it fails), behind the failure guard. Stack unchanged.
void registerHostFunction(lua_State* L, const std::shared_ptr<const RefType>& ref, const std::string& name,
                          BoundHostFunction f);

}  // namespace tavix::lua
