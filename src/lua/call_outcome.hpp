// How an interpreter call ends, in one place: the status of every protected call that runs script code
// or sets a state up is turned here into the error pair, the console lines of its failure and the
// stack left for the state's next use; the callers never read a status themselves. Also the
// protected set-up of a new state. Uses the binding and the console.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::lua {

// The error pair of a failed set-up or run: message and traceback (empty when there is none).
struct ErrorPair {
  std::string message;
  std::string traceback;
  friend bool operator==(const ErrorPair&, const ErrorPair&) = default;
};

// Where in a state's life a call was made. Each phase has its own console lines and message form.
enum class LuaCallPhase {
  MainSetup,        // libraries and host functions of a main state ("luasetup")
  MainLoad,         // compiling a main script ("luaload"; no traceback)
  MainLoadingCode,  // running a main script's loading code ("lualoadcall", "traceback: ")
  MainRun,          // a run of the stored function ("lua-call", "call-traceback: "); leaves the handler alone
  DatafileSetup,    // libraries and host functions of the data-file state ("luadatafilesetup")
  DatafileLoad,     // compiling scripts/update-datafiles.lua ("luadatafileload"; no traceback)
  DatafileRun,      // running it ("luadatafile", "traceback: ")
  ParseLogSetup,    // libraries and host functions of the log-parser state ("lualogsetup")
  ParseLogRun,      // running scripts/parselog.lua ("lualog", "traceback: ")
  TimedCall,        // the function that tavix_log_time_interval calls: no console lines, no traceback
};

// Nothing when status is 0. Otherwise prints the phase's console lines ("<word> error!", "<word>
// error, top = <height>", "<word> error: <error value>", then for the phases with a traceback the
// global tavix_debug_traceback, pushed and read behind its label: at stack position 3 for main scripts,
// at the top for the one-run states) and gives the error pair:
// for main scripts the message names the phase and `path` ("error running code (<path>):\n<text>"),
// for the others it is the error text alone. An error value that is not text raises the UserError of
// tostring (after the first two lines), leaving the stack as it is.
// Stack: MainRun leaves only position 1; MainLoadingCode and the traceback phases push the traceback.
std::optional<ErrorPair> callFailure(lua_State* L, int status, LuaCallPhase phase, std::string_view path = {});

// Runs `steps` on L inside lua_cpcall, so that an error the interpreter raises there (memory running out
// while the libraries are opened or the host functions registered) ends as a status with its message
// on top of the stack, not in the interpreter's panic. A C++ exception of the steps is raised again
// once lua_cpcall has returned. Pushes the error message when the status is not 0, else nothing.
int protectedSetup(lua_State* L, const std::function<void(lua_State*)>& steps);

}  // namespace tavix::lua
