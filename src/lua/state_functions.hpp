// The host functions that reach the character state, the chat state, a player's id and the request's
// parameters: get_state, set_state, reset_fight_state, get_chat_state, set_chat_state (typed), and
// get_player_id, parse_request_param_string (raw). Each is bound to the context that made its state.
// Uses the state module and the game API's player look-up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qel/util_types.hpp"
#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::lua {

using BoundContext = std::shared_ptr<const RefType>;

// Typed: (stateset, name) -> value, "" when unset. Statesets: character, ascension, day, fight, session.
std::function<std::string(std::string, std::string)> getStateFunction(BoundContext ref);
// Typed: (stateset, name, value); the empty value unsets. Statesets: ascension, day, fight, session.
std::function<void(std::string, std::string, std::string)> setStateFunction(BoundContext ref);
// Typed: unsets every fight variable.
std::function<void()> resetFightStateFunction(BoundContext ref);
// Typed: (name) -> the value in the character's chat state file, "" when absent.
std::function<std::string(std::string)> getChatStateFunction(BoundContext ref);
// Typed: (name, value); the read, change and write-back hold the file's lock.
std::function<void(std::string, std::string)> setChatStateFunction(BoundContext ref);

// Raw: argument 1 a player name; pushes the player's id as decimal text, "-1" when the game names no
// single player. Returns 1.
int get_player_id(const RefType& ref, lua_State* L);
// Raw: argument 1 the printed form of a list of text pairs; pushes a table {{key=,value=}, ...} and
// returns 1, or pushes nothing and returns 0 when the text does not read.
int parse_request_param_string(const RefType& ref, lua_State* L);

}  // namespace tavix::lua
