/*
 * Carries a test server's bytes unencrypted: the transport wraps an accepted socket in a stream
 * that loops over recv and send, and leaves closing the socket to the caller.
 */
#include "support/test_server_transport.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace tavix::test {

namespace detail {
namespace {

class PlainStream : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  std::size_t read(char* buffer, std::size_t size) override {
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      // An interrupted call is retried; other errors look like the end of the input.
      if (errno != EINTR) return 0;
    }
  }
  bool writeAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // send may take only part: 4 of 10 bytes leaves 6 for the next round.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

class PlainTransport : public Transport {
 public:
  std::unique_ptr<Stream> open(int fd) override { return std::make_unique<PlainStream>(fd); }
};

}  // namespace

std::shared_ptr<Transport> plainTransport() { return std::make_shared<PlainTransport>(); }

}  // namespace detail

}  // namespace tavix::test
