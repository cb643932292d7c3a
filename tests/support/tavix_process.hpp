// The built tavix program as a subprocess of a test: its own working directory, environment and
// arguments, standard output and error captured to files, every wait with a deadline, killed at the
// end of the test when still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavix::test {

class TavixProcess {
 public:
  // Starts $TAVIX_BUILD_DIR/tavix (or `program` when given) in `workDir` with the current environment
  // changed by `env` (an absent value removes the variable); output goes to `outputDir`/stdout.txt and
  // stderr.txt.
  TavixProcess(const std::string& workDir, const std::string& outputDir,
               const std::map<std::string, std::optional<std::string>>& env, const std::vector<std::string>& args = {},
               const std::string& program = {});
  ~TavixProcess();
  TavixProcess(const TavixProcess&) = delete;
  TavixProcess& operator=(const TavixProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // The exit status once the process has ended by itself; absent when the deadline passes first or it
  // ended by a signal.
  std::optional<int> waitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // Waits until this process listens on the port (seen in /proc, so a server of another test that
  // happens to hold a port picked for this one is never taken for it) and answers /tavix-test there.
  // False at once when the process ends first.
  bool waitUntilServing(int port, std::chrono::milliseconds deadline = std::chrono::seconds(20));

  std::string standardOutput() const;
  std::string standardError() const;
  // Waits until standard output holds the line.
  bool waitForLine(const std::string& line, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
  std::string outputDir_;
};

}  // namespace tavix::test
