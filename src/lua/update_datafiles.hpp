// The data-file updater's run: scripts/update-datafiles.lua in a Lua state of its own, with the
// standard libraries and the three conversion host functions, closed when the run ends.
#pragma once

namespace tavix::lua {

// Reads the script anew and runs it once. Returns normally when it ran to its end; a script that
// fails (or does not compile) prints its console lines and raises InternalError with the error text;
// an unreadable script raises its file error.
void runUpdateDatafilesScript();

}  // namespace tavix::lua
