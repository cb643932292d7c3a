// Labelled background threads, and the list of custom scripts offered to the Lua scripts.
// Uses the platform console for the warning of a failed thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tavix::qel::util {

// Runs the action at once on a thread of its own and returns at once. The threads are pooled: an idle
// one takes the action, and when none is idle a new one is made, so an action never waits for another
// to end, however long that one blocks. A thread idle for a while ends. A failure of the action prints
// "WARNING: <label> exception: <display text>" and goes no further. Throws std::system_error when no
// thread can be made.
void forkLabelled(std::string label, std::function<void()> action);

// Runs the action as a labelled thread runs it, in the calling thread: a failure prints the warning
// above and goes no further. For work that a labelled thread would do, done where it can be done at
// once instead.
void runLabelled(const std::string& label, const std::function<void()>& action);

// How long a pooled thread stays idle before it ends (5 minutes unless changed; tests shorten it).
void setIdleThreadLifetime(std::chrono::milliseconds lifetime);
// Threads of the pool alive now, busy or idle.
std::size_t pooledThreadCount();

// The entries of scripts/custom-autoload (relative to the working directory) whose names end in
// ".lua", in the order the system lists them. Throws std::system_error when it cannot be listed.
std::vector<std::string> customAutoloadScripts();

}  // namespace tavix::qel::util
