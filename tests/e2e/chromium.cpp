/*
 * Starts the browser as a child process with its output sent to files, polls until it exits or the
 * deadline passes, then hands back the exit status and both files' contents. The argument list,
 * file redirections and spawn attributes must be complete before the spawn, and the files are read
 * only after the process group has been sent its kill.
 */
#include "chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tavix::test {

bool chromiumAvailable() { return ::access(kChromiumPath, X_OK) == 0; }

DumpedDom dumpDom(const std::string& url, std::chrono::milliseconds deadline,
                  std::optional<std::chrono::milliseconds> settle) {
  TempDir dir;
  const std::string profile = dir.file("profile");
  std::filesystem::create_directories(profile);
  // Without the last two switches, and without the background ones, Chromium reaches for outside hosts.
  std::vector<std::string> args = {kChromiumPath,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-features=NetworkTimeServiceQuerying",
                                   "--user-data-dir=" + profile,
                                   "--dump-dom"};
  // The count is in milliseconds, as the switch expects: a settle of two seconds gives
  // --virtual-time-budget=2000.
  if (settle) args.push_back("--virtual-time-budget=" + std::to_string(settle->count()));
  args.push_back(url);
  std::vector<char*> argv;
  // These pointers go into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Files instead of pipes: the loop below reads nothing while it waits, and a full pipe would
  // stall the browser.
  const std::string out = dir.file("dom.html");
  const std::string err = dir.file("stderr.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A process group of its own, so that the browser's helper processes can be ended with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child's own pid its group id, which is what lets kill(-pid) reach the group.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kChromiumPath, &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot start ") + kChromiumPath);

  const auto end = std::chrono::steady_clock::now() + deadline;
  std::optional<int> status;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      // Death by a signal leaves status empty.
      if (WIFEXITED(raw)) status = WEXITSTATUS(raw);
      break;
    }
    if (done < 0 && errno != EINTR) break;
    // Checked after waitpid, so even a zero deadline gets one poll.
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(-pid, SIGKILL);
      // Reaps the killed browser so no zombie stays; raw is not read, so status remains empty.
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Helpers that outlived the browser process belong to its group.
  ::kill(-pid, SIGKILL);
  return DumpedDom{status, readFile(out), readFile(err)};
}

}  // namespace tavix::test
