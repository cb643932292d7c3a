// Labelled background threads, and the list of custom scripts offered to the Lua scripts.
// Uses the platform console for the warning of a failed thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tavix::qel::util {

// Runs the action on a new detached thread and returns at once. A failure of the action prints
// "WARNING: <label> exception: <display text>" and goes no further.
void forkLabelled(std::string label, std::function<void()> action);

// The entries of scripts/custom-autoload (relative to the working directory) whose names end in
// ".lua", in the order the system lists them. Throws std::system_error when it cannot be listed.
std::vector<std::string> customAutoloadScripts();

}  // namespace tavix::qel::util
