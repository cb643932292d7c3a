/*
 * Runs a program as a child process and lets a test wait on it without blocking forever. The
 * constructor spawns it with output going to two files, which the other methods read again
 * whenever they need the text. Readiness is decided in two steps: /proc must show that this very
 * process listens on the port, then an HTTP request must succeed. waitForExit() is the place where
 * an ended child is collected and remembered in reaped_, which the destructor consults before
 * killing.
 */
#include "support/tavix_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/local_client.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tavix::test {
namespace {

std::string programPath() {
  return buildDir() + "/tavix";
}

// Copies the current environment without the names in `changes`, then appends those that have a
// value. With A=0, B=2, C=3 and the changes A="1" and B absent, the result is C=3, A=1. Dropping
// the old entry first avoids two entries for one name.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!changes.contains(name)) env.push_back(std::move(text));
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// The pointers lead into the strings themselves, so `texts` must stay alive and unchanged until
// the spawn is done. The null pointer at the end is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& t : texts) result.push_back(t.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

TavixProcess::TavixProcess(const std::string& workDir, const std::string& outputDir,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::vector<std::string>& args, const std::string& program)
    : outputDir_(outputDir) {
  std::vector<std::string> argv{program.empty() ? programPath() : program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = environmentWith(env);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envp);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = outputDir + "/stdout.txt";
  const std::string err = outputDir + "/stderr.txt";
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in the order they were added. Changing directory last means a relative
  // outputDir is resolved from the test's directory, whereas a relative program path is resolved
  // from workDir. The child alone changes directory, not the test.
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  // The program blocks SIGINT and SIGTERM itself; start it with them at their defaults and unblocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // Ignored signals stay ignored across exec, so SIGPIPE is reset too in case the test program
  // ignores it.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without these flags the mask and the defaults set above would have no effect.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, argvPointers.data(), envPointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn() returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

// Waits for the killed child before reading its errors, so that nothing more is written to the
// file and no zombie remains. ADD_FAILURE marks the test as failed without throwing, which a
// destructor must not do.
TavixProcess::~TavixProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // In a sanitized build the program reports its faults here, also from threads no test waits for.
  const std::string errors = standardError();
  if (errors.find("Sanitizer") != std::string::npos || errors.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "the program reported a fault:\n" << errors;
}

void TavixProcess::signal(int number) const { ::kill(pid_, number); }

std::optional<int> TavixProcess::waitForExit(std::chrono::milliseconds deadline) {
  // A child can be collected only once; later calls answer from the stored status.
  if (reaped_) return status_;
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // After death by a signal status_ stays empty although reaped_ is true, so an absent result
      // alone does not mean that the process still runs.
      if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TavixProcess::standardOutput() const { return readFile(outputDir_ + "/stdout.txt"); }
std::string TavixProcess::standardError() const { return readFile(outputDir_ + "/stderr.txt"); }

namespace {

// The inodes of the sockets this process holds open.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  // With the error code given, a directory that cannot be opened, as when the process is gone,
  // yields no entries instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // For "socket:[12345]", 14 characters long, this takes 5 characters from position 8, "12345".
    // A descriptor closed since the listing sets `error` and is skipped.
    if (!error && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// Whether one of these sockets is an IPv4 listener on the port.
bool listensOn(const std::set<std::string>& inodes, int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    // State 0A is LISTEN in this table; other rows, such as open connections on the same port, do
    // not count.
    if (colon == std::string::npos || state != "0A") continue;
    // The port is in hexadecimal after the colon: "0100007F:1F90" means 8080. The inode ties the
    // row to the process, since the table lists sockets of others too.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inodes.contains(inode)) return true;
  }
  return false;
}

}  // namespace

bool TavixProcess::waitUntilServing(int port, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    (void)waitForExit(std::chrono::milliseconds(0));
    // Relies on reaped_ because the zero-length wait above returns nothing both for a running
    // process and for one killed by a signal.
    if (reaped_) return false;
    if (listensOn(socketInodes(pid_), port)) break;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // The HTTP check gets at least a second even if listening began just before the deadline, so the
  // total wait can exceed `deadline` by about that much.
  return waitUntilAlive(port, std::max(left, std::chrono::milliseconds(1000)));
}

// Reads the whole output again on each try and compares complete lines, so a line that merely
// contains the text does not match.
bool TavixProcess::waitForLine(const std::string& line, std::chrono::milliseconds deadline) const {
  return eventually(
      [&] {
        std::istringstream lines(standardOutput());
        for (std::string l; std::getline(lines, l);)
          if (l == line) return true;
        return false;
      },
      deadline);
}

}  // namespace tavix::test
