#include "qel/util/threads.hpp"

#include <dirent.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/console.hpp"

namespace tavix::qel::util {

void forkLabelled(std::string label, std::function<void()> action) {
  std::thread([label = std::move(label), action = std::move(action)] {
    try {
      action();
    } catch (const std::exception& e) {
      platform::consoleLine("WARNING: " + label + " exception: " + e.what());
    } catch (...) {
      // The top of a thread: nothing below may let anything escape, or the process would end.
      platform::consoleLine("WARNING: " + label + " exception: unknown exception");
    }
  }).detach();
}

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::vector<std::string> customAutoloadScripts() {
  static constexpr const char* kDirectory = "scripts/custom-autoload";
  std::unique_ptr<DIR, DirCloser> dir(opendir(kDirectory));
  if (!dir) throw std::system_error(errno, std::generic_category(), kDirectory);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw std::system_error(errno, std::generic_category(), kDirectory);
      break;
    }
    // Same names as the expression "\.lua$": case-sensitive, directories included.
    const std::string_view name = entry->d_name;
    if (name.ends_with(".lua")) names.emplace_back(name);
  }
  return names;
}

}  // namespace tavix::qel::util
