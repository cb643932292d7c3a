#include "lua/update_datafiles.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "lua/host_call.hpp"
#include "lua/json_xml.hpp"
#include "lua/lua_state.hpp"
#include "platform/console.hpp"

namespace tavix::lua {

using platform::consoleLine;
using scripting::lua_modded::newLuaState;
using scripting::lua_modded::tostring;

namespace {

constexpr const char* kScriptPath = "scripts/update-datafiles.lua";

std::string readScript() {
  std::ifstream in(kScriptPath, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), kScriptPath);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void setRawGlobal(lua_State* L, const char* name, int (*f)(lua_State*)) {
  pushRawFunction(L, f, name);
  lua_setfield(L, LUA_GLOBALSINDEX, name);
}

}  // namespace

void runUpdateDatafilesScript() {
  std::string text = readScript();
  LuaStatePtr state = newLuaState();
  lua_State* L = state.get();
  luaL_openlibs(L);
  setRawGlobal(L, "json_to_table", json_to_table);
  setRawGlobal(L, "table_to_json", table_to_json);
  setRawGlobal(L, "simplexmldata_to_table", simplexmldata_to_table);
  installErrorHandler(L);
  if (luaL_loadstring(L, text.c_str()) != 0) {
    consoleLine("luadatafileload error!");
    consoleLine("luadatafileload error, top = " + std::to_string(lua_gettop(L)));
    consoleLine("luadatafileload error: " + tostring(L, -1));
    // The run goes on with the load error in the place of the function; calling it fails.
  }
  if (lua_pcall(L, 0, LUA_MULTRET, 1) == 0) return;  // the state closes with its handle
  consoleLine("luadatafile error!");
  consoleLine("luadatafile error, top = " + std::to_string(lua_gettop(L)));
  std::string message = tostring(L, -1);
  consoleLine("luadatafile error: " + message);
  lua_getfield(L, LUA_GLOBALSINDEX, "tavix_debug_traceback");
  consoleLine("traceback: " + tostring(L, -1));
  state.reset();
  throw InternalError(message);
}

}  // namespace tavix::lua
