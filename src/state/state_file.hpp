// The chat state file: one small map of named texts per character, kept in the "state" directory in
// the printed value format, read and replaced whole. Uses qel/util (paths, printed values, names) and
// the platform's atomic write.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "qel/util_types.hpp"

namespace tavix::state {

using StateFileMap = std::map<std::string, std::string>;

// "chat-<character>.state"; the name must pass the shared file-name check (InternalError otherwise).
std::string chatStateFileName(const std::string& characterName);

// The map held in the state directory's file `name`. A missing file prints "State file <name> does
// not already exist." and gives the empty map; content that is not one printed string map fails with
// InternalError; any other read failure is raised as it is.
StateFileMap readStateFile(const std::string& name);

// Replaces the file with the printed form of the map and a line break (atomic write).
void writeStateFile(const std::string& name, const StateFileMap& map);

// Reads the file, lets `change` alter the map and writes it back, holding the file's lock from `locks`
// across the three steps, so two overlapping changes of one file never lose each other. A failure of
// the read or of `change` writes nothing.
void updateStateFile(const FileLocks& locks, const std::string& name, const std::function<void(StateFileMap&)>& change);

}  // namespace tavix::state
