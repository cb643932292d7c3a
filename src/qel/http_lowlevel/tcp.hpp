// TCP sockets: the owned socket handle, the program's socket (IPv4, stream, keep-alive), host look-ups
// (kept a while per host) and outgoing connections (with time limits), the received-bytes queue the
// readers consume, and the buffered stream over an accepted browser connection (read lines and
// blocks, write blocks, quick close).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>

#include "qel/http_lowlevel/message.hpp"

namespace tavix::qel::http_lowlevel {

// An owned socket descriptor, closed when it goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : idleLimited_(other.idleLimited_), fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // A non-blocking socket to a server, whose every wait for a send or a receive has the idle limit
  // (connectTcp makes them); the stream over it waits with poll.
  static Socket idleLimited(int fd) {
    Socket socket(fd);
    socket.idleLimited_ = true;
    return socket;
  }
  bool isIdleLimited() const { return idleLimited_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  bool idleLimited_ = false;
  int fd_ = -1;
};

// A new IPv4 stream socket for the protocol "tcp" with keep-alive set; throws std::system_error.
Socket openTcpSocket();

// Time limits of every outgoing connection (the game server on every road, the upstream proxy,
// downloads): making the connection, and a stretch without a single byte moving while a request is
// sent or its answer read. Running out fails the request as a refused connection does, with a
// std::system_error of ETIMEDOUT naming what was waited for.
inline constexpr std::chrono::milliseconds kConnectTimeLimit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kIdleTimeLimit = std::chrono::seconds(60);

struct ConnectionTimeLimits {
  std::chrono::milliseconds connect = kConnectTimeLimit;
  std::chrono::milliseconds idle = kIdleTimeLimit;
};
// Replaces the limits in force (the constants above); tests shorten them.
void setConnectionTimeLimits(ConnectionTimeLimits limits);

// Whether a failed send or receive on a socket with the idle limit ran out of time.
bool isIdleTimeout(int error);

// One address a host name resolved to, ready for socket() and connect() (the port not yet set).
struct ResolvedAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};
using ResolvedAddresses = std::vector<ResolvedAddress>;

// How long resolved addresses are used before the host is looked up again.
inline constexpr std::chrono::milliseconds kAddressLifetime = std::chrono::seconds(60);

// Resolved addresses per host name and address family, kept for a while: otherwise every page and
// every /api.php would look the game server up again. A failed connection drops the host's entry,
// so that the next request looks it up anew. Look-ups run outside the lock.
class AddressCache {
 public:
  // Raises std::runtime_error when the look-up fails or finds nothing.
  using Resolve = std::function<ResolvedAddresses(const std::string& host, int family)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  AddressCache(std::chrono::milliseconds lifetime, Resolve resolve, Now now = std::chrono::steady_clock::now);

  // The kept addresses while they are younger than the lifetime, else a new look-up (kept when it
  // succeeds; a failure is raised and nothing is kept).
  ResolvedAddresses addresses(const std::string& host, int family);
  // Drops the host's entries of every family.
  void forget(const std::string& host);
  // How many look-ups it has made so far.
  std::size_t lookups() const { return lookups_.load(); }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point resolvedAt;
    ResolvedAddresses addresses;
  };
  std::chrono::milliseconds lifetime_;
  Resolve resolve_;
  Now now_;
  std::mutex mutex_;
  std::map<std::pair<std::string, int>, Entry> entries_;
  std::atomic<std::size_t> lookups_{0};
};

// The process's cache over getaddrinfo, which connectTcp and connectTcpIPv4 use.
AddressCache& addressCache();

// A connected socket to the host and port, trying the host's addresses (from the address cache) in
// order within the connect limit; idle-limited (non-blocking, see Socket). Throws std::runtime_error
// or std::system_error when none can be reached, and then forgets the host's addresses.
Socket connectTcp(const std::string& host, int port);

// The TLS client's connection to the host's first IPv4 address: the program's socket (openTcpSocket)
// connected within the connect limit, its sends and receives then idle-limited. Throws
// std::runtime_error when the look-up fails or finds none, std::system_error ("connect to <peer>",
// ETIMEDOUT when the time ran out) when the connect fails, and then forgets the host's addresses.
Socket connectTcpIPv4(const std::string& host, int port);

// The port of an authority ("" gives the default); throws std::invalid_argument for anything but a
// number from 0 to 65535.
int parsePort(const std::string& digits, int defaultPort);

// Sends every byte (no SIGPIPE); throws std::system_error ("send to <peer>", ETIMEDOUT when the idle
// limit of the socket ran out). On a non-blocking socket it waits for room with the idle limit.
void sendAll(int fd, std::string_view bytes, std::string_view peer = "");
// The same for two blocks in order, with one call while the socket takes them whole. Each view is
// advanced past what was sent, so after a failure the caller sees how far it got.
void sendAll(int fd, std::string_view& first, std::string_view& second, std::string_view peer);

// Received bytes not yet consumed, taken from the front. Finding a line end never looks at a byte
// twice, and the consumed front is dropped in amortised linear time.
class ByteQueue {
 public:
  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  void append(std::string_view bytes);
  // Where the first line feed is, counted from the front; npos when there is none yet.
  std::size_t findLineFeed();
  std::string take(std::size_t n);  // n <= size()
  std::string takeAll() { return take(size()); }
  // Drops the newest bytes so that `n` remain (undoing appends).
  void truncate(std::size_t n);

 private:
  std::string data_;
  std::size_t head_ = 0;
  std::size_t scanned_ = 0;  // bytes after head_ known to hold no line feed
};

// The buffered stream over an accepted browser connection (or any connected socket). On a socket with
// the idle limit, running out of it raises std::system_error ETIMEDOUT "receive from <peer>" or
// "send to <peer>".
class HttpStream {
 public:
  explicit HttpStream(Socket socket, std::string peer = "") : socket_(std::move(socket)), peer_(std::move(peer)) {}

  // One line with its line feed; at the end of the input what is left (the empty line when nothing).
  // A line longer than maxBytes comes as its first maxBytes bytes, without line feed; the rest stays.
  ReadResult<std::string> readLine(std::size_t maxBytes = std::string::npos);
  // Exactly n bytes; ErrorClosed when the input ends first.
  ReadResult<std::string> readBlock(std::size_t n);
  // Everything up to the end of the input.
  ReadResult<std::string> readAll();
  // Writes all the bytes at once; false when the stream is closed or the send fails.
  bool writeBlock(std::string_view bytes);
  // The same, raising std::system_error when the bytes cannot be sent.
  void writeAll(std::string_view bytes);
  // Two blocks in order, sent together (one system call for a page that fits the socket's buffer). Never
  // fails; as with two writeBlock calls, a failure within the first still lets the second be tried.
  void writeBlocks(std::string_view first, std::string_view second);
  // The quick close: shut down the sending side and close, without reading anything more.
  void close();
  // The close after an exchange that is over: no shutdown first, and within a CloseLater scope of this
  // thread, once that scope ends.
  void closeLater();
  bool isClosed() const { return !socket_.valid(); }
  // Whether any byte has come in on the stream.
  bool receivedAny() const { return receivedAny_; }

 private:
  // Receives more input; false at the end of the input.
  ReadResult<bool> fill();
  // One receive of at most `room` bytes into `into`: how many came, 0 at the end of the input.
  ReadResult<std::size_t> receive(char* into, std::size_t room);

  Socket socket_;
  std::string peer_;
  ByteQueue input_;
  // The last receive filled the whole buffer, so more is likely waiting: the next one need not poll.
  bool lastReceiveFull_ = false;
  bool receivedAny_ = false;
};

// The stream's quick close; failures are ignored.
void httpStreamClose(HttpStream& stream);

// Said by a thread that has more to do for the exchange than read it (answer a browser, decode a
// status): within the scope, the socket of a server exchange that is over (the answer read whole) is
// closed when the scope ends, after that work, instead of while it waits. One socket at most is
// held: keeping another closes the one held.
class CloseLater {
 public:
  CloseLater();
  ~CloseLater();
  CloseLater(const CloseLater&) = delete;
  CloseLater& operator=(const CloseLater&) = delete;

  // Closes the socket, or hands it to the calling thread's scope when there is one.
  static void close(Socket socket);

 private:
  CloseLater* outer_;
  Socket held_;
};

}  // namespace tavix::qel::http_lowlevel
