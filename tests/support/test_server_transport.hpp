// Internal to the test servers: the byte stream over one accepted socket, plain or TLS.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace tavix::test::detail {

class Stream {
 public:
  virtual ~Stream() = default;
  // > 0 bytes read, 0 at the end of the input or on any failure.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // false when the bytes could not all be written.
  virtual bool writeAll(std::string_view bytes) = 0;
  // Ends the session politely (TLS: close notification); the socket itself is the server's.
  virtual void finish() {}
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The stream over an accepted socket (which stays owned by the caller); nullptr when the
  // connection cannot be set up (for example a failed TLS handshake).
  virtual std::unique_ptr<Stream> open(int fd) = 0;
};

// Plain TCP with send(MSG_NOSIGNAL) and recv.
std::shared_ptr<Transport> plainTransport();

}  // namespace tavix::test::detail
