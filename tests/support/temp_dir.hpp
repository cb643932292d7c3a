// Test helpers: a temporary directory removed at the end of the test, console capture through the
// console sink, and a scoped environment variable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "qel/util/sqlite.hpp"

namespace tavix::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Captures every console line printed while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  std::vector<std::string> lines() const;
  std::string joined() const;  // the lines, each followed by a line feed
  // Waits (at most `deadline`) until some line satisfies the predicate.
  bool waitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  bool waitForLine(const std::string& line, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  platform::ConsoleSink previous_;
};

// Sets (or unsets, with nullopt) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Connections opened while it lives wait this long for a lock held by another connection.
struct ScopedBusyTimeout {
  explicit ScopedBusyTimeout(std::chrono::milliseconds timeout) { qel::util::setBusyTimeout(timeout); }
  ~ScopedBusyTimeout() { qel::util::setBusyTimeout(qel::util::kBusyTimeout); }
  ScopedBusyTimeout(const ScopedBusyTimeout&) = delete;
  ScopedBusyTimeout& operator=(const ScopedBusyTimeout&) = delete;
};

// Runs in the given directory for its lifetime.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();

 private:
  std::string old_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// The source tree and the build tree this test was built from (TAVIX_SOURCE_DIR / TAVIX_BUILD_DIR
// override them).
std::string sourceDir();
std::string buildDir();

// The lines of a text, without their line feeds (a last line without one counts).
std::vector<std::string> linesOf(const std::string& text);

// Polls `pred` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace tavix::test
