// A request context for running scripts in tests: a temporary working directory with scripts/, real
// log files whose queued lines the test writes out on demand, and game-status doubles.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "qel/util_types.hpp"
#include "support/temp_dir.hpp"

namespace tavix::test {

// The fixture script of that name (tests/lua/fixtures/), found through TAVIX_SOURCE_DIR.
inline std::string fixtureScript(const std::string& name) {
  return readFile(sourceDir() + "/tests/lua/fixtures/" + name);
}

inline std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LuaTestContext {
 public:
  explicit LuaTestContext(bool stateLoaded = true) : cwd_(dir_.path()) {
    std::filesystem::create_directories(dir_.file("scripts"));
    ref.refStateLoaded = stateLoaded;
    ref.refGlobal.timingLog = std::make_shared<AppendFile>(dir_.file("timing-log.txt"));
    ref.refGlobal.luaLog = std::make_shared<AppendFile>(dir_.file("lua-log.txt"));
    ref.refGlobal.httpLog = std::make_shared<AppendFile>(dir_.file("http-log.txt"));
    ref.refGlobal.filesDownloadedLog = std::make_shared<AppendFile>(dir_.file("files-downloaded.txt"));
    ref.refGlobal.shutdownSecretKey = "0123456789abcdef0123456789abcdef";
    ref.refProcessing.statusFunction = [answer = statusAnswer](const RefType&) {
      return StatusAction([answer] { return std::make_shared<const Json>(answer->get()); });
    };
  }
  ~LuaTestContext() {
    // The cached states' host functions hold the context, whose cache holds the states: empty it.
    ref.refOther.sessionData.luaStateCache.set({});
  }

  // Writes scripts/<name> (or any relative path) in the working directory.
  void writeScript(const std::string& name, const std::string& text) const { writeFile(dir_.file(name), text); }
  void useFixture(const std::string& fixture, const std::string& as) const { writeScript(as, fixtureScript(fixture)); }

  // Runs the queued log writes; the lines of the timing (or Lua) log so far.
  std::vector<std::string> timingLines() const { return flushedLines("timing-log.txt"); }
  std::vector<std::string> luaLogLines() const { return flushedLines("lua-log.txt"); }
  std::size_t cachedStates() const { return ref.refOther.sessionData.luaStateCache.get().size(); }
  const std::string& dir() const { return dir_.path(); }

  RefType ref;
  // What the status function yields: the game's whole status answer.
  std::shared_ptr<Cell<Json>> statusAnswer = std::make_shared<Cell<Json>>(Json::object());

 private:
  std::vector<std::string> flushedLines(const std::string& file) const {
    logging::write_queued_entries(ref.refLog.logChannel);
    return fileLines(dir_.file(file));
  }

  TempDir dir_;
  ScopedCwd cwd_;
};

// True when some line contains the text.
inline bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavix::test
