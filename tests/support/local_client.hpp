// A browser stand-in for tests of the local server: sends raw request bytes to 127.0.0.1 and reads
// the answer until the server closes the connection, every wait with a deadline. Also finds a free port.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::test {

// A port on 127.0.0.1 that nothing listened on a moment ago (bound to 0, then released).
int freeLocalPort();

// An answer as read from the wire.
struct RawAnswer {
  std::string raw;           // every byte received
  int status = 0;            // from the status line; 0 when there is none
  std::string head() const;  // up to the empty line, without it
  std::string body() const;  // after the empty line
};

// Connects, sends the bytes, closes its sending side, and reads until the server closes. Absent when the
// connection cannot be made or the deadline passes first.
std::optional<RawAnswer> exchangeRaw(int port, std::string_view request,
                                     std::chrono::milliseconds deadline = std::chrono::seconds(10));

// "GET <target> HTTP/1.1" with the given extra header lines (each ending in CR LF) and a Host header.
std::optional<RawAnswer> getLocal(int port, std::string_view target, std::string_view extraHeaders = "",
                                  std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Retries /tavix-test until it answers "Tavix is alive." or the deadline passes.
bool waitUntilAlive(int port, std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace tavix::test
