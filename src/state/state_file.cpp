/*
 * Keeps small maps of named texts in files that are read and replaced whole. A change should go
 * through updateStateFile, which holds the file's mutex from read to write; readStateFile and
 * writeStateFile take no lock themselves.
 */
#include "state/state_file.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "qel/util/file_name.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/sqlite.hpp"

namespace tavix::state {
namespace {

constexpr std::string_view kStateKind = "state";

// Finds or creates the mutex within one modify call, so two first users of a name get the same
// mutex.
std::shared_ptr<std::mutex> lockFor(const FileLocks& locks, const std::string& name) {
  return locks.modify([&](std::map<std::string, std::shared_ptr<std::mutex>>& all) {
    auto& lock = all[name];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
  });
}

}  // namespace

std::string chatStateFileName(const std::string& characterName) {
  return "chat-" + qel::util::checkedFileNamePart(characterName, "a chat state file") + ".state";
}

StateFileMap readStateFile(const std::string& name) {
  std::optional<std::string> text = platform::readFileIfExists(qel::util::pathForKind(kStateKind, name));
  if (!text) {
    platform::consoleLine("State file " + name + " does not already exist.");
    return {};
  }
  // An existing but empty file still goes to the parser; only a missing one counts as an empty
  // map.
  return qel::util::read_e<StateFileMap>(*text);
}

void writeStateFile(const std::string& name, const StateFileMap& map) {
  const std::string directory = qel::util::directoryForKind(kStateKind);
  platform::writeFileAtomically(directory + name, directory, qel::util::showValue(map) + "\n");
}

void updateStateFile(const FileLocks& locks, const std::string& name,
                     const std::function<void(StateFileMap&)>& change) {
  std::shared_ptr<std::mutex> lock = lockFor(locks, name);
  // Declared after the shared pointer, so the mutex is unlocked before that reference to it goes.
  std::lock_guard hold(*lock);
  StateFileMap map = readStateFile(name);
  change(map);
  writeStateFile(name, map);
}

}  // namespace tavix::state
