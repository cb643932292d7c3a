/*
 * Puts process-wide state under the control of scoped objects: a scratch directory, the console
 * sink, an environment variable and the working directory are taken over in a constructor and
 * restored or removed in the destructor. Objects that change the same state must therefore end in
 * the reverse of their construction order, as local variables do. The console capture shares its
 * buffer with the sink it installs, so other threads can print while a test waits for a line. The
 * free functions read and write whole files, split text, locate the source and build trees, and
 * poll a condition.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tavix::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
  // finished name is read back from it.
  std::string templ = (std::filesystem::temp_directory_path() / "tavix-test-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error code, a failed removal cannot throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

struct ConsoleCapture::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;
};

ConsoleCapture::ConsoleCapture() : state_(std::make_shared<State>()) {
  // The sink holds the state itself, not this object, so a call still running when the capture
  // ends has a live buffer.
  auto state = state_;
  previous_ = platform::setConsoleSink([state](std::string_view line) {
    {
      std::lock_guard lock(state->mutex);
      state->lines.emplace_back(line);
    }
    state->changed.notify_all();
  });
}

ConsoleCapture::~ConsoleCapture() { platform::setConsoleSink(std::move(previous_)); }

std::vector<std::string> ConsoleCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::string ConsoleCapture::joined() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

bool ConsoleCapture::waitFor(const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds deadline) const {
  // The predicate runs with the mutex held, so it must not print to the console or call lines().
  // Lines captured before the call count too.
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, deadline, [&] {
    for (const auto& l : state_->lines)
      if (pred(l)) return true;
    return false;
  });
}

bool ConsoleCapture::waitForLine(const std::string& line, std::chrono::milliseconds deadline) const {
  return waitFor([&](const std::string& l) { return l == line; }, deadline);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before setenv can invalidate the pointer. An unset variable stays
  // distinct from an empty one.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(dir);
}
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << bytes;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", because start then equals the size.
    start = end + 1;
  }
  return lines;
}

std::string sourceDir() {
  const char* value = std::getenv("TAVIX_SOURCE_DIR");
  return value != nullptr ? value : TAVIX_TEST_SOURCE_DIR;
}

std::string buildDir() {
  const char* value = std::getenv("TAVIX_BUILD_DIR");
  return value != nullptr ? value : TAVIX_TEST_BUILD_DIR;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check, so even a zero deadline evaluates the predicate.
  return pred();
}

}  // namespace tavix::test
