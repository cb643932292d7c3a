/*
 * Four of the five factories check or look up what a script names, and all five close over a
 * shared context that outlives the factory call. Variable reads and writes test first that state
 * is readable, then that the stateset is permitted, and only then reach the store, so a refused
 * call changes nothing. Chat state takes neither test: it lives in a file whose name comes from
 * the context's API info. The two raw functions work on the Lua stack directly.
 */
#include "lua/state_functions.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "lua/host_call.hpp"
#include "qel/api/api.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/util.hpp"
#include "state/state_file.hpp"
#include "state/state_store.hpp"

namespace tavix::lua {
namespace {

using scripting::lua_modded::pushHostText;

bool isReadableStateset(const std::string& stateset) {
  return stateset == "character" || stateset == "ascension" || stateset == "day" || stateset == "fight" ||
         stateset == "session";
}

// Leaves out "character", which scripts can therefore read but not set.
bool isWritableStateset(const std::string& stateset) {
  return stateset == "ascension" || stateset == "day" || stateset == "fight" || stateset == "session";
}

std::string chatStateFile(const RefType& ref) {
  return state::chatStateFileName(qel::api::getApiInfo(ref).apiName());
}

}  // namespace

std::function<std::string(std::string, std::string)> getStateFunction(BoundContext ref) {
  return [ref = std::move(ref)](std::string stateset, std::string name) -> std::string {
    if (!qel::util::canReadState(*ref))
      throw LuaError("Error: Trying to get state \"" + name + "\" before state is available.");
    // The match is exact, so "Day" raises an error instead of reading as an unset variable.
    if (!isReadableStateset(stateset)) throw LuaError("cannot read stateset " + qel::util::showText(stateset));
    return state::getStateVar(*ref, stateset, name).value_or("");
  };
}

std::function<void(std::string, std::string, std::string)> setStateFunction(BoundContext ref) {
  return [ref = std::move(ref)](std::string stateset, std::string name, std::string value) {
    if (!qel::util::canReadState(*ref))
      throw LuaError("Error: Trying to set state \"" + name + "\" before state is available.");
    if (!isWritableStateset(stateset)) throw LuaError("cannot write to stateset " + qel::util::showText(stateset));
    state::setOrUnsetStateVar(*ref, stateset, name, value);
  };
}

std::function<void()> resetFightStateFunction(BoundContext ref) {
  return [ref = std::move(ref)] { state::resetFightState(*ref); };
}

std::function<std::string(std::string)> getChatStateFunction(BoundContext ref) {
  return [ref = std::move(ref)](std::string name) -> std::string {
    state::StateFileMap map = state::readStateFile(chatStateFile(*ref));
    auto found = map.find(name);
    return found == map.end() ? std::string() : found->second;
  };
}

std::function<void(std::string, std::string)> setChatStateFunction(BoundContext ref) {
  return [ref = std::move(ref)](std::string name, std::string value) {
    // The change is made to the map inside the update, so a concurrent set of another name is not
    // overwritten from a stale copy.
    state::updateStateFile(ref->refGlobal.chatStateFileLocks, chatStateFile(*ref),
                           [&](state::StateFileMap& map) { map.insert_or_assign(name, value); });
  };
}

int get_player_id(const RefType& ref, lua_State* L) {
  std::string player = readArgument<std::string>(L, 1);
  auto id = qel::api::findPlayerId(player, ref);
  // Both outcomes are text: a script must compare with "-1", since Lua does not hold "-1" equal to
  // the number -1.
  pushHostText(L, id ? std::to_string(*id) : "-1");
  return 1;
}

int parse_request_param_string(const RefType&, lua_State* L) {
  std::string text = readArgument<std::string>(L, 1);
  auto pairs = qel::util::readMaybe<std::vector<std::pair<std::string, std::string>>>(text);
  if (!pairs) return 0;
  lua_newtable(L);
  std::int32_t index = 1;
  // A list keeps order and repeated keys: (a, 1), (a, 2) gives entries 1 and 2, both with key "a".
  for (const auto& [key, value] : *pairs) {
    // The index stays below the inner table until settable takes both as key and value for the
    // outer table at -3.
    lua_pushinteger(L, index++);
    lua_newtable(L);
    pushHostText(L, key);
    lua_setfield(L, -2, "key");
    pushHostText(L, value);
    lua_setfield(L, -2, "value");
    lua_settable(L, -3);
  }
  return 1;
}

}  // namespace tavix::lua
