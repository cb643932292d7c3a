// Lua states of the main scripts: making one for a script and kind (setupLuaState) and obtaining one
// for a call (withLuaInstance), from the session's cache or made for that call alone. Uses the
// binding, the host-function registration and the timed steps of the logging layer.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lua/call_outcome.hpp"
#include "qel/util_types.hpp"
#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::lua {

using scripting::lua_modded::LuaStatePtr;

// The values a script run returned: the bytes of each string or number, absent for other values.
using ScriptResults = std::vector<std::optional<std::string>>;
using RunOutcome = std::variant<ErrorPair, ScriptResults>;

// The function that makes the error handler, kept at stack position 1 of every state: it stores the
// traceback of an error in the global tavix_debug_traceback and returns the error unchanged.
inline constexpr const char* kErrorHandlerChunk =
    "local dtb = debug.traceback; return function(e) tavix_debug_traceback = dtb(\"\", 2) return e end";

// The whole script file at `path` (relative to the working directory); std::system_error when it
// cannot be read.
std::string readScriptFile(const std::string& path);

// Loads and runs the error-handler chunk; the handler is left on top (position 1 of a new state).
// The statuses are not examined.
void installErrorHandler(lua_State* L);

// A cached state with its one lock: a call holds the lock for its whole action.
class CachedLuaState {
 public:
  explicit CachedLuaState(LuaStatePtr state) : state_(std::move(state)) {}
  CachedLuaState(const CachedLuaState&) = delete;
  CachedLuaState& operator=(const CachedLuaState&) = delete;

  // Waits for the lock, runs the action with the state, and lets go (also when it raises).
  template <class Action>
  auto use(Action&& action) {
    std::lock_guard lock(mutex_);
    return action(state_.get());
  }

 private:
  std::mutex mutex_;
  LuaStatePtr state_;
};

// Opens the standard libraries of L and registers the host functions of the kind bound to `ref`,
// under lua_cpcall: the status, with the interpreter's message on top when it is not 0.
int openMainState(lua_State* L, ScriptMode mode, const RefType& ref);

// A new state for the script at `path` (relative to the working directory): standard libraries,
// the host functions of the kind bound to `ref`, the error handler at position 1, the loading code
// run once and its last value stored in tavix_stored_wrapped_function. A set-up the interpreter
// fails (memory), a script that does not compile or whose loading code fails gives an error pair
// (after its console lines); a file that cannot be read raises its error.
std::variant<ErrorPair, LuaStatePtr> setupLuaState(ScriptMode mode, const std::string& path, const RefType& ref);

// Runs the action with a state for (path, mode): the session's cached one (made and added on the
// first call) when the request's state is loaded or the mode is WHENEVER, else a state made for this
// call and closed after it. A set-up error is returned without running the action.
using StateAction = std::function<RunOutcome(lua_State*)>;
RunOutcome withLuaInstance(ScriptMode mode, const std::string& path, const RefType& ref, const StateAction& action);

}  // namespace tavix::lua
