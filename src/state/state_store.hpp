// The character state store: named text variables per stateset (request, session, fight, day,
// ascension, character), read from the session's loaded state in memory and written to memory first,
// then to the character's state database through the session's state-database writer. Uses the game
// status (qel/api), the SQLite wrapper (qel/util) and the timed steps of logging.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qel/util_types.hpp"
#include "state/loaded_state.hpp"

namespace tavix::state {

using StateScope = StateMaps::Scope;

// The character variable that records the turn count at the last change of a stored scope.
inline constexpr std::string_view kTurnsPlayedLastStateChange = "turnsplayed last state change";
// Fight variables live in the day scope under this prefix.
inline constexpr std::string_view kFightPrefix = "fight.";

// Whose state the request needs: the status's character, ascension and day, and the session id.
StateIdentity getStateIdentity(const RefType& ref);

// The table of a stored scope: "ascension_<N>", "character", "day_<N>_<D>", "session_<N>_<D>_<id>",
// from the status's integers and the hex session id only. Any other stateset: InternalError
// "Invalid state table type: <stateset>"; "session" without a session id: InternalError.
std::string stateTableName(const RefType& ref, std::string_view stateset);

// Makes the loaded state current for the request's identity and gives it (shared, not copied). The
// same identity as the loaded one costs no database work; any other identity reloads every scope from
// the database (waiting for the writer), empties the session's Lua state cache and replaces the loaded
// state.
std::shared_ptr<const LoadedState> loadLocalState(const RefType& ref);

// Rewrites the character, ascension and day tables from memory in one transaction and waits for it.
// A failed transaction is rolled back and its failure raised here.
void storeLoadedState(const RefType& ref);

// The loaded state of the request's session; InternalError when the request has no loaded state.
std::shared_ptr<const LoadedState> currentLoadedState(const RefType& ref);

// "fight" becomes ("day", "fight." + name); any other stateset is returned as it is.
std::pair<std::string, std::string> resolveFightScope(std::string_view stateset, std::string_view name);

// The variable from memory; absent when it is not set.
std::optional<std::string> getStateVar(const RefType& ref, std::string_view stateset, std::string_view name);

// Change one variable in memory, queue its database write without waiting, then run the change hook
// (the server copy for stored scopes, and the "turnsplayed last state change" row). A request
// variable changes memory and then fails: the request scope has no table.
void setStateVar(const RefType& ref, std::string_view stateset, std::string_view name, std::string_view value);
void unsetStateVar(const RefType& ref, std::string_view stateset, std::string_view name);
// The empty value unsets, any other value sets.
void setOrUnsetStateVar(const RefType& ref, std::string_view stateset, std::string_view name,
                        std::string_view value);

// Unsets every fight variable, in ascending name order.
void resetFightState(const RefType& ref);

}  // namespace tavix::state
