#include "state/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/console.hpp"
#include "platform/fd.hpp"
#include "platform/platform.hpp"
#include "qel/util/file_name.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/sqlite.hpp"

namespace tavix::state {
namespace {

using platform::Fd;

constexpr std::string_view kStateKind = "state";
constexpr std::size_t kReadChunk = 4096;

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The whole file, or absent when it does not exist (and only then).
std::optional<std::string> readWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throwErrno(errno, "cannot open " + path);
  }
  std::string text;
  char buffer[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "cannot read " + path);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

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
  std::optional<std::string> text = readWholeFile(qel::util::pathForKind(kStateKind, name));
  if (!text) {
    platform::consoleLine("State file " + name + " does not already exist.");
    return {};
  }
  return qel::util::read_e<StateFileMap>(*text);
}

void writeStateFile(const std::string& name, const StateFileMap& map) {
  const std::string directory = qel::util::directoryForKind(kStateKind);
  platform::writeFileAtomically(directory + name, directory, qel::util::showValue(map) + "\n");
}

void updateStateFile(const FileLocks& locks, const std::string& name,
                     const std::function<void(StateFileMap&)>& change) {
  std::shared_ptr<std::mutex> lock = lockFor(locks, name);
  std::lock_guard hold(*lock);
  StateFileMap map = readStateFile(name);
  change(map);
  writeStateFile(name, map);
}

}  // namespace tavix::state
