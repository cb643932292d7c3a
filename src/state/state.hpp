// The character state module's face: the state store and its loaded state, the server copy and the
// chat state file. The request pipeline calls loadLocalState for every page request, fetchServerState
// after a login, storeServerState before a logout and setOrUnsetStateVar for the settings page.
#pragma once

#include "state/loaded_state.hpp"
#include "state/server_state.hpp"
#include "state/state_file.hpp"
#include "state/state_store.hpp"
