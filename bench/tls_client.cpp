/*
 * Runs HTTP requests over TLS to a port on the loopback address and collects the raw answers. A
 * one-shot fetch and a kept-open connection share the same path: a TCP connect, a handshake that
 * takes its context and host name from the client object, then an exchange that writes the request
 * and reads until the answer is complete. Ordinary failures travel up as -1, nullptr or an absent
 * answer; only the constructors turn them into exceptions. Handshake and exchange work against an
 * absolute end time, from which the socket timeouts are set.
 */
#include "tls_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace tavix::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The socket's blocking calls give up when `end` has passed (at least a millisecond left, so that a
// zero never means "wait for ever").
void limitWaits(int fd, Clock::time_point end) {
  // With the end already past, the 1000 microsecond floor gives {0, 1000}; 2.5 s left gives {2,
  // 500000}.
  const auto left = std::max(std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()),
                             std::chrono::microseconds(1000));
  timeval tv{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = test::loopbackAddress(port);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A new TLS session over `fd`, through its handshake; nullptr when it fails.
SSL* handshake(const TlsClient& client, int fd, Clock::time_point end) {
  SSL* ssl = SSL_new(client.context());
  if (ssl == nullptr) return nullptr;
  limitWaits(fd, end);
  ERR_clear_error();
  // The name for SNI and the name to check must both be set before SSL_connect, since the
  // handshake sends the one and verifies the certificate against the other.
  const bool ok = SSL_set_fd(ssl, fd) == 1 && SSL_set_tlsext_host_name(ssl, client.hostName().c_str()) == 1 &&
                  SSL_set1_host(ssl, client.hostName().c_str()) == 1 && SSL_connect(ssl) == 1;
  ERR_clear_error();
  if (!ok) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

std::optional<std::size_t> contentLength(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading CR LF makes the name match only at the start of a header line. The pattern is 17
  // characters long, so the number is parsed from just after the colon; strtoull skips the blanks
  // before it.
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

// Sends the request and reads one answer over `ssl`.
std::optional<test::RawAnswer> exchangeOver(SSL* ssl, int fd, std::string_view request, Clock::time_point end) {
  limitWaits(fd, end);
  ERR_clear_error();
  std::size_t sent = 0;
  if (SSL_write_ex(ssl, request.data(), request.size(), &sent) != 1 || sent != request.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  test::RawAnswer answer;
  std::optional<std::size_t> bodyEnd;
  bool toTheEnd = false;
  char buffer[16384];
  // Each turn reads more or ends; the socket's waits are limited to the deadline.
  while (!bodyEnd || answer.raw.size() < *bodyEnd) {
    // The 1 ms floor in limitWaits would otherwise let a slow trickle of bytes carry the loop past
    // the deadline.
    if (Clock::now() >= end) return std::nullopt;
    limitWaits(fd, end);
    std::size_t n = 0;
    if (SSL_read_ex(ssl, buffer, sizeof buffer, &n) != 1) {
      // SSL_ERROR_ZERO_RETURN means the peer sent a TLS close notice. Without a length, only that
      // notice completes the answer; a timeout or a bare disconnect gives no answer.
      const bool closed = SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      if (toTheEnd && closed) break;
      return std::nullopt;
    }
    answer.raw.append(buffer, n);
    if (!bodyEnd && !toTheEnd) {
      // Searches the whole answer so far, as the blank line may be split between two reads. For
      // "HTTP/1.1 200 OK", "Content-Length: 5" and a five-byte body, headEnd is 34 and bodyEnd is
      // 34 + 4 + 5 = 43.
      const auto headEnd = answer.raw.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      if (auto length = contentLength(std::string_view(answer.raw).substr(0, headEnd + 2)))
        bodyEnd = headEnd + 4 + *length;
      else
        toTheEnd = true;
    }
  }
  if (answer.raw.starts_with("HTTP/")) {
    const auto space = answer.raw.find(' ');
    if (space != std::string::npos) answer.status = std::atoi(answer.raw.c_str() + space + 1);
  }
  return answer;
}

}  // namespace

TlsClient::TlsClient(std::string hostName) : hostName_(std::move(hostName)), ctx_(SSL_CTX_new(TLS_client_method())) {
  if (ctx_ == nullptr) throw std::runtime_error("TLS client: no context");
  // A certificate that fails verification, host name included, makes SSL_connect fail.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    SSL_CTX_free(ctx_);
    throw std::runtime_error("TLS client: no trust store");
  }
}

TlsClient::~TlsClient() { SSL_CTX_free(ctx_); }

std::optional<test::RawAnswer> TlsClient::fetchOnce(int port, std::string_view request,
                                                    std::chrono::milliseconds deadline) const {
  const auto end = Clock::now() + deadline;
  platform::Fd fd(connectLoopback(port));
  if (fd.get() < 0) return std::nullopt;
  SSL* ssl = handshake(*this, fd.get(), end);
  if (ssl == nullptr) return std::nullopt;
  auto answer = exchangeOver(ssl, fd.get(), request, end);
  // SSL_set_fd leaves the socket's ownership with fd, so this frees only the session.
  SSL_free(ssl);
  return answer;
}

// The session holds its own reference to the context, so the client is needed only during
// construction.
TlsConnection::TlsConnection(const TlsClient& client, int port, std::chrono::milliseconds deadline)
    : fd_(connectLoopback(port)) {
  if (fd_.get() < 0) throw std::runtime_error("TLS client: cannot connect to port " + std::to_string(port));
  ssl_ = handshake(client, fd_.get(), Clock::now() + deadline);
  if (ssl_ == nullptr) throw std::runtime_error("TLS client: no handshake with port " + std::to_string(port));
}

TlsConnection::~TlsConnection() { SSL_free(ssl_); }

std::optional<test::RawAnswer> TlsConnection::exchange(std::string_view request, std::chrono::milliseconds deadline) {
  return exchangeOver(ssl_, fd_.get(), request, Clock::now() + deadline);
}

// The last CR LF is the blank line that ends the head, also when extraHeaders is empty.
std::string getRequest(std::string_view target, std::string_view host, std::string_view extraHeaders) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" + std::string(extraHeaders) +
         "\r\n";
}

}  // namespace tavix::bench
