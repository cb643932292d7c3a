#include "lua/lua_state.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <system_error>

#include "logging/logging.hpp"
#include "lua/host_functions.hpp"
#include "qel/util/util.hpp"

namespace tavix::lua {

using logging::log_time_interval;
using scripting::lua_modded::newLuaState;

namespace {

using SetupResult = std::variant<ErrorPair, LuaStatePtr>;

SetupResult timedSetup(ScriptMode mode, const std::string& path, const RefType& ref) {
  return log_time_interval(ref, "setup lua instance: " + path + "|" + std::string(scriptModeName(mode)),
                           [&] { return setupLuaState(mode, path, ref); });
}

}  // namespace

std::string readScriptFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(errno, std::generic_category(), path);
  return text;
}

void installErrorHandler(lua_State* L) {
  luaL_loadstring(L, kErrorHandlerChunk);
  lua_pcall(L, 0, 1, 0);
}

int openMainState(lua_State* L, ScriptMode mode, const RefType& ref) {
  return protectedSetup(L, [&](lua_State* state) {
    luaL_openlibs(state);
    registerMainHostFunctions(state, mode, ref);
  });
}

std::variant<ErrorPair, LuaStatePtr> setupLuaState(ScriptMode mode, const std::string& path, const RefType& ref) {
  LuaStatePtr state;
  LuaCallPhase phase = LuaCallPhase::MainSetup;
  int status = log_time_interval(ref, "setup lua: " + path, [&] {
    std::string text = readScriptFile(path);
    state = newLuaState();
    lua_State* L = state.get();
    if (int setupStatus = openMainState(L, mode, ref); setupStatus != 0) return setupStatus;
    installErrorHandler(L);
    phase = LuaCallPhase::MainLoad;
    // Handed over NUL-terminated: a script holding a NUL byte is compiled up to it, and the
    // interpreter names the chunk by the start of its text.
    return luaL_loadstring(L, text.c_str());
  });
  lua_State* L = state.get();
  if (auto failure = callFailure(L, status, phase, path)) return std::move(*failure);
  int callStatus = log_time_interval(ref, "do lua loading code: " + path,
                                     [&] { return lua_pcall(L, 0, LUA_MULTRET, 1); });
  if (auto failure = callFailure(L, callStatus, LuaCallPhase::MainLoadingCode, path)) return std::move(*failure);
  // A chunk that returns nothing stores nil; the handler at position 1 is never taken.
  if (lua_gettop(L) < 2) lua_pushnil(L);
  lua_setfield(L, LUA_GLOBALSINDEX, "tavix_stored_wrapped_function");
  return state;
}

RunOutcome withLuaInstance(ScriptMode mode, const std::string& path, const RefType& ref, const StateAction& action) {
  const bool reuse = qel::util::canReadState(ref) || mode == ScriptMode::WHENEVER;
  if (!reuse) {
    SetupResult setup = timedSetup(mode, path, ref);
    if (auto* error = std::get_if<ErrorPair>(&setup)) return *error;
    LuaStatePtr state = std::move(std::get<LuaStatePtr>(setup));
    RunOutcome outcome = action(state.get());
    log_time_interval(ref, "close lua", [&] { state.reset(); });
    return outcome;
  }

  const Cell<LuaStateCache>& cache = refSessionData(ref).luaStateCache;
  const LuaStateCacheKey key{path, mode};
  std::shared_ptr<CachedLuaState> cached = cache.modify([&](LuaStateCache& states) {
    auto found = states.find(key);
    return found == states.end() ? nullptr : found->second;
  });
  if (!cached) {
    SetupResult setup = timedSetup(mode, path, ref);
    if (auto* error = std::get_if<ErrorPair>(&setup)) return *error;
    cached = std::make_shared<CachedLuaState>(std::move(std::get<LuaStatePtr>(setup)));
    // One atomic update: entries added or an emptying made meanwhile stay; for a key set up twice
    // at once, the later entry stays and the other state serves only its own call.
    cache.modify([&](LuaStateCache& states) { states.insert_or_assign(key, cached); });
  }
  return cached->use(action);
}

}  // namespace tavix::lua
