/*
 * Gives tests plain IPv4 sockets: listeners for fake servers, a held port for the program under
 * test, and a small HTTP client. getLocal() builds a request and hands it to exchangeRaw(), which
 * collects the answer until the server closes; waitUntilAlive() repeats that until the program
 * responds. bindNewPort() keeps a process-wide record of the ports it has handed out, guarded by a
 * mutex, so that test servers do not share one even after the first is gone.
 */
#include "support/local_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/fd.hpp"

namespace tavix::test {
namespace {

using platform::Fd;

// Stops at 0 because poll() takes a negative timeout as waiting without limit.
int millisecondsLeft(std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// Asks the system for a free port and accepts it only if it is new to `given`. If 40001 was handed
// out earlier and is offered again, that socket is kept open in `refused`, which forces the next
// try onto another port. Any port in `address` is overwritten with 0.
int bindNewPort(sockaddr_in address) {
  constexpr int kTries = 64;
  static std::mutex mutex;
  static std::set<int> given;
  address.sin_port = 0;
  std::list<Fd> refused;  // held until the end, so that the system does not offer their ports again
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("test server socket: ") + std::strerror(errno));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      // Saved first, since close() may change errno.
      const int error = errno;
      ::close(fd);
      throw std::runtime_error(std::string("test server bind: ") + std::strerror(error));
    }
    // Only the shared set needs the lock; each thread works on its own socket.
    std::lock_guard lock(mutex);
    if (given.insert(ntohs(bound.sin_port)).second) return fd;
    refused.emplace_back(fd);
  }
  throw std::runtime_error("test server bind: every port the system offered was had before by this process");
}

LoopbackListener::LoopbackListener() : socket_(bindNewPort(loopbackAddress(0))) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::listen(socket_.get(), SOMAXCONN) != 0 ||
      ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
}

ReservedPort::ReservedPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  // SO_REUSEADDR has to be set before bind(): Linux lets a second socket bind the same port only
  // if both have it and neither is listening yet.
  if (socket_.get() < 0 || ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error(std::string("cannot reserve a port: ") + std::strerror(errno));
  number_ = ntohs(address.sin_port);
}

std::string RawAnswer::head() const {
  const auto end = raw.find("\r\n\r\n");
  return end == std::string::npos ? raw : raw.substr(0, end);
}

// For "HTTP/1.1 200 OK\r\n\r\nhi" the separator is found at 15 and the body starts at 19. Without
// a separator the body is empty and head() returns everything.
std::string RawAnswer::body() const {
  const auto end = raw.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

std::optional<RawAnswer> exchangeRaw(int port, std::string_view request, std::chrono::milliseconds deadline) {
  // One end time covers the whole reading phase, so a server that trickles bytes cannot renew the
  // wait with each piece.
  const auto end = std::chrono::steady_clock::now() + deadline;
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopbackAddress(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  while (!request.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. send() may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  // Like a browser that has said all it has to say; with nothing sent, a connection closed unused.
  ::shutdown(fd.get(), SHUT_WR);
  RawAnswer answer;
  char buffer[16384];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, millisecondsLeft(end));
    if (ready < 0 && errno == EINTR) continue;
    // On a timeout the bytes received so far are dropped, so a partial answer is not mistaken for
    // a full one.
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A reset ends the answer like a normal close and keeps what has arrived; if that is
      // nothing, the result is present but has status 0.
      if (errno == ECONNRESET) break;
      return std::nullopt;
    }
    if (n == 0) break;
    answer.raw.append(buffer, static_cast<std::size_t>(n));
  }
  // Twelve characters are just enough for "HTTP/1.1 200"; atoi() then reads the digits after the
  // first space and stops at the next non-digit.
  if (answer.raw.starts_with("HTTP/") && answer.raw.size() >= 12) {
    const auto space = answer.raw.find(' ');
    if (space != std::string::npos) answer.status = std::atoi(answer.raw.c_str() + space + 1);
  }
  return answer;
}

std::optional<RawAnswer> getLocal(int port, std::string_view target, std::string_view extraHeaders,
                                  std::chrono::milliseconds deadline) {
  // The last CR LF is the empty line that ends the headers, so an extra header without its own CR
  // LF would break the request.
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" +
                        std::string(extraHeaders) + "\r\n";
  return exchangeRaw(port, request, deadline);
}

bool waitUntilAlive(int port, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    auto answer = getLocal(port, "/tavix-test", "", std::chrono::milliseconds(millisecondsLeft(end)));
    if (answer && answer->body() == "Tavix is alive.") return true;
    // A refused connection returns at once, so the pause keeps this from spinning while the
    // program starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tavix::test
