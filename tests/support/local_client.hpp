// A browser stand-in for tests of the local server: sends raw request bytes to 127.0.0.1 and reads
// the answer until the server closes the connection, every wait with a deadline. Also holds a port for
// the server under test.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace tavix::test {

// A port held for one test from construction to destruction, unlike one picked by binding port 0 and
// releasing it, which a test running beside could take before the server binds it: a socket bound to
// it on every IPv4 address with SO_REUSEADDR, never listening. While it is held the system gives the
// port to no other socket (neither to a bind to port 0 nor to an outgoing connection), and a bind to it
// without SO_REUSEADDR fails; a server that sets SO_REUSEADDR, as the program under test does, listens
// there all the same, one at a time, and again after it has ended. Until one does, a connection to the
// port is refused, so it also serves as a closed port.
class ReservedPort {
 public:
  ReservedPort();
  int number() const { return number_; }

 private:
  platform::Fd socket_;
  int number_ = 0;
};

// 127.0.0.1 at the port.
sockaddr_in loopbackAddress(int port);

// A socket bound to `address` on an ephemeral port that no earlier socket of this process was given
// here. The code under test keeps what it learns of a server by host and port (connections made ahead,
// TLS sessions), so a server of one test that got the port of an earlier test's server would meet that
// server's leftovers. The caller owns the descriptor; throws std::runtime_error.
int bindNewPort(sockaddr_in address);

// A socket listening on an ephemeral port of 127.0.0.1, bound and listening at once so that nobody
// else takes the port. Throws std::runtime_error.
class LoopbackListener {
 public:
  LoopbackListener();
  int fd() const { return socket_.get(); }
  int port() const { return port_; }

 private:
  platform::Fd socket_;
  int port_ = 0;
};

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
