// The server copy of the state: the character, ascension and day scopes mirrored in the member
// "tavix state" of the game's action-bar document (/actionbar.php), taken over at login when it is at
// least as recent as the local state, and stored again when those scopes changed. Uses the raw game
// requests and the game status (qel/api), the JSON module and the printed value format.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/util_types.hpp"
#include "state/loaded_state.hpp"

namespace tavix::state {

// The action-bar document's member that holds the copy.
inline constexpr std::string_view kServerStateMember = "tavix state";
// Where an action-bar document that does not read is kept for the user (working directory).
inline constexpr const char* kInvalidActionbarDebugFile = "DEBUG-invalid-actionbar-data.json";

// Fetches the action-bar document; absent when it has no copy. Otherwise applies the copy, rewrites
// the stored scopes' tables from memory and returns the printed list of the scopes taken over. A
// document that is not a JSON object prints its four lines, is kept in kInvalidActionbarDebugFile and
// raises StateException.
std::optional<std::string> fetchServerState(const RefType& ref);

// Takes over the copy's scopes when it is recent: ["Nothing"], ["character"], ["character",
// "ascension"] or ["character","ascension","day"]. Changes memory only. A copy of the wrong shape, a
// missing member or a value that does not read fails without changing anything.
std::vector<std::string> applyServerState(const RefType& ref, const Json& copy);

// The copy made from the loaded state and the current status.
Json buildServerStateJson(const RefType& ref);

// Stores the copy on the game server unless the stored scopes equal those of the last store of this
// session; prints the JSON size and the reason.
void storeServerState(const RefType& ref, std::string_view reason);

// What decides whether a store is needed: the printed character, ascension and day maps (the last
// without fight variables).
std::string serverStateStoreKey(const StateMaps& maps);

}  // namespace tavix::state
