// The character state held in memory for a session: who it belongs to and its five scope maps.
// Types only, so that the session record's cell (qel/util_types.hpp) can name it; the state store
// builds and replaces these values. Lower layers never include this header.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tavix::state {

// Whose state a loaded state is; two are equal when all four fields are equal.
struct StateIdentity {
  std::string characterName;
  std::int64_t ascension = 0;
  std::int64_t day = 0;
  // Absent when the request carries no game session cookie.
  std::optional<std::string> sessionId;

  friend bool operator==(const StateIdentity&, const StateIdentity&) = default;
};

// Name-to-value maps of the five scopes, names in ascending order. The session map holds the
// character's name under "character" and the current ascension under "ascension number"; the day map
// also holds the fight scope under names beginning with "fight.".
struct StateMaps {
  using Scope = std::map<std::string, std::string>;
  Scope request;
  Scope session;
  Scope character;
  Scope ascension;
  Scope day;

  friend bool operator==(const StateMaps&, const StateMaps&) = default;
};

// The maps are always the scopes of the identity they are paired with; a change replaces the whole value.
struct LoadedState {
  StateIdentity identity;
  StateMaps maps;
};

}  // namespace tavix::state
