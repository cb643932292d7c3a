// A game session for tests of the request layer: a context whose connection has a real session
// worker pointed at a test server, with a log writer thread that writes http-log.txt in a temp dir.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.hpp"
#include "qel/http/http.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "support/deadline.hpp"
#include "support/temp_dir.hpp"

namespace tavix::test {

class TestSession {
 public:
  explicit TestSession(const std::string& serverBase,
                       std::optional<std::string> cookie = std::string("PHPSESSID=abc123")) {
    ConnectionType& conn = ref.refOther.connection;
    conn.connCookie = std::move(cookie);
    conn.connUserAgent = "tavix-test-agent";
    conn.connServerUri = Uri::parse(serverBase + "/");
    conn.connLastRequestEnd = Cell<UtcTime>(std::chrono::system_clock::now());
    conn.connTag = "s";
    conn.connRequestChan = qel::http_lowlevel::deviDEVO();
    ref.refGlobal.httpLog = std::make_shared<AppendFile>(dir.file("http-log.txt"));
    ref.refProcessing.requestFunction = qel::http::httpRequest;
    // The session's current status load, as the request handler reads it (within the test's deadline).
    ref.refProcessing.statusFunction = [](const RefType& r) -> StatusAction {
      StatusMailbox box = refSessionData(r).apiStatusBoxRef.get();
      return [box] { return awaitMailbox("the session's status load", box); };
    };
    logThread_ = std::thread([this] {
      logging::LogWriter writer;
      std::vector<LogEntry> entries;
      while (!stop_) {
        if (ref.refLog.mainLogChannel.takeAllFor(entries, std::chrono::milliseconds(20)))
          writer.write(ref.refLog.mainLogChannel, entries);
      }
    });
  }
  ~TestSession() {
    stop_ = true;
    logThread_.join();
  }
  TestSession(const TestSession&) = delete;
  TestSession& operator=(const TestSession&) = delete;

  std::vector<std::string> httpLogLines() const {
    std::istringstream in(readFile(dir.file("http-log.txt")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Waits until http-log.txt has at least `count` lines.
  bool waitForHttpLogLines(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return eventually([&] { return httpLogLines().size() >= count; }, deadline);
  }

  TempDir dir;
  RefType ref;

 private:
  std::atomic<bool> stop_{false};
  std::thread logThread_;
};

// The message part of an HTTP-log line ("[time] tag [ms] message").
inline std::string httpLogMessage(const std::string& line) {
  const auto at = line.find("ms] ");
  return at == std::string::npos ? line : line.substr(at + 4);
}

}  // namespace tavix::test
