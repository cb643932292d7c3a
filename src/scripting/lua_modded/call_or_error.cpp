// The metatable's "__call" entry. Compiled as C++ on purpose: in this Lua build lua_error throws a C++
// exception, which must never cross a frame compiled as C. No local here has a destructor.
#include "scripting/lua_modded/lua_modded.hpp"

extern "C" int hsmethod__call_or_error(lua_State* L) {
  int count = tavix::scripting::lua_modded::hsmethod__call(L);
  if (count < 0) return lua_error(L);
  return count;
}
