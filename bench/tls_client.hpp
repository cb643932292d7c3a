// The pipeline benchmark's own https client, fetching as a browser does: OpenSSL trusting what
// SSL_CERT_FILE names (the default trust store lookup), the server's name sent and checked. Answers are
// read up to their Content-Length (or to the end when they have none), every wait with a deadline.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "support/local_client.hpp"

namespace tavix::bench {

class TlsClient {
 public:
  // Connections to 127.0.0.1 that expect a certificate for `hostName`.
  explicit TlsClient(std::string hostName);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  const std::string& hostName() const { return hostName_; }
  SSL_CTX* context() const { return ctx_; }

  // One request on a new connection to `port` (a full handshake, then the connection is closed); absent
  // when the connection or the exchange fails.
  std::optional<test::RawAnswer> fetchOnce(int port, std::string_view request,
                                           std::chrono::milliseconds deadline) const;

 private:
  std::string hostName_;
  SSL_CTX* ctx_;
};

// One connection kept open, requests sent on it one after another.
class TlsConnection {
 public:
  // Connects and makes the handshake; throws when either fails.
  TlsConnection(const TlsClient& client, int port, std::chrono::milliseconds deadline);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Sends the request and reads its answer; absent when the connection fails meanwhile (it is of no use
  // afterwards).
  std::optional<test::RawAnswer> exchange(std::string_view request, std::chrono::milliseconds deadline);

 private:
  platform::Fd fd_;
  SSL* ssl_ = nullptr;
};

// "GET <target> HTTP/1.1" for `host` with the given extra header lines (each ending in CR LF).
std::string getRequest(std::string_view target, std::string_view host, std::string_view extraHeaders);

}  // namespace tavix::bench
