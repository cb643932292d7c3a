/*
 * Wraps host functions so that a C++ exception ends inside the wrapper and reaches the script as a
 * Lua error, and adds context and timing on top of that guard.
 */
#include "lua/host_call.hpp"

#include "logging/logging.hpp"
#include "platform/console.hpp"

namespace tavix::lua {

using scripting::lua_modded::pushHostText;
using scripting::lua_modded::pushImportedFunction;
using scripting::lua_modded::UserError;

void pushRawFunction(lua_State* L, RawHostFunction f, const std::string& name) {
  pushImportedFunction(L, [f = std::move(f), name](lua_State* state) -> int {
    try {
      return f(state);
    } catch (const UserError& e) {
      platform::consoleLine("ERROR: Lua IOerror in " + name + ": " + e.message());
      pushHostText(state, kHostFailureLeadIn + name + " (" + e.message() + ")");
      // The negative count marks the failure; the message pushed just before it is the error
      // value.
      return -1;
    } catch (const std::exception& e) {
      platform::consoleLine("ERROR: Lua error in " + name + ": " + e.what());
      pushHostText(state, kHostFailureLeadIn + name + ": " + e.what());
      return -1;
    }
  });
}

void setRawGlobal(lua_State* L, const std::string& name, RawHostFunction f) {
  pushRawFunction(L, std::move(f), name);
  lua_setfield(L, LUA_GLOBALSINDEX, name.c_str());
}

void registerHostFunction(lua_State* L, const std::shared_ptr<const RefType>& ref, const std::string& name,
                          BoundHostFunction f) {
  setRawGlobal(L, name, [ref, name, f = std::move(f)](lua_State* state) {
    // Timing sits inside the guard, so an exception of f leaves the timer first and is turned into
    // a Lua error afterwards. The captured shared_ptr keeps the context alive.
    return logging::log_lua_timed(*ref, name, [&] { return f(*ref, state); });
  });
}

}  // namespace tavix::lua
