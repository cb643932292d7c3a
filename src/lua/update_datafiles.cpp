#include "lua/update_datafiles.hpp"

#include <string>

#include "lua/call_outcome.hpp"
#include "lua/host_call.hpp"
#include "lua/json_xml.hpp"
#include "lua/lua_state.hpp"

namespace tavix::lua {

using scripting::lua_modded::newLuaState;

namespace {

constexpr const char* kScriptPath = "scripts/update-datafiles.lua";

}  // namespace

void runUpdateDatafilesScript() {
  std::string text = readScriptFile(kScriptPath);
  LuaStatePtr state = newLuaState();
  lua_State* L = state.get();
  const int setupStatus = protectedSetup(L, [](lua_State* S) {
    luaL_openlibs(S);
    setRawGlobal(S, "json_to_table", json_to_table);
    setRawGlobal(S, "table_to_json", table_to_json);
    setRawGlobal(S, "simplexmldata_to_table", simplexmldata_to_table);
  });
  if (auto failure = callFailure(L, setupStatus, LuaCallPhase::DatafileSetup)) throw InternalError(failure->message);
  installErrorHandler(L);
  // A script that does not compile leaves its load error in the place of the function: the run goes
  // on, and calling a text fails.
  callFailure(L, luaL_loadstring(L, text.c_str()), LuaCallPhase::DatafileLoad);
  auto failure = callFailure(L, lua_pcall(L, 0, LUA_MULTRET, 1), LuaCallPhase::DatafileRun);
  state.reset();
  if (failure) throw InternalError(failure->message);
}

}  // namespace tavix::lua
