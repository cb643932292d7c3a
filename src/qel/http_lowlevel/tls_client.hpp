// The program's own HTTPS client on OpenSSL: TLS 1.2 or newer with the library's default secure
// suites, SNI, and the server's chain and host name verified against the system trust store (which
// SSL_CERT_FILE / SSL_CERT_DIR may replace). One TLS connection per request, never reused.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/http_lowlevel/message.hpp"
#include "qel/http_lowlevel/message_reader.hpp"
#include "qel/http_lowlevel/tcp.hpp"

struct ssl_st;

namespace tavix::qel::http_lowlevel {

// A failed handshake, or a TLS session that failed or ended while sending or receiving.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SslDeleter {
  void operator()(ssl_st* ssl) const;
};
using SslPtr = std::unique_ptr<ssl_st, SslDeleter>;

// The state of one TLS connection.
struct SslConn {
  SslPtr sslContext;
  std::vector<std::string> sslPendingOutput;  // written, not yet sent; oldest first
  ByteQueue sslUnreadInput;                   // received, not yet consumed
};

// A TLS connection as the response reader sees it: the SslConn under a lock, each operation
// holding it for its whole duration. A failed operation leaves the record as it found it and raises
// TlsError (a session ended before a line or block was complete included), or std::system_error
// ETIMEDOUT when the server sent or took no byte within the idle limit.
class SslConnection final : public ConnFunctionsBundle {
 public:
  // `peer` ("host:port") names the server in the failure of a connection that ran out of its idle limit.
  SslConnection(Socket socket, SslPtr ssl, std::string peer);
  ~SslConnection() override;
  SslConnection(const SslConnection&) = delete;
  SslConnection& operator=(const SslConnection&) = delete;

  std::string connGetBlock(std::size_t n) override;
  std::string connGetLine() override;
  void connPut(std::string_view text) override;
  void connFlush() override;
  // Refused: InternalError "SslConn:connGetContents should not be called".
  std::string connGetContents() override;

  // Sends the close notification; nothing more is read or written.
  void close();

 private:
  void receive(SslConn& conn);

  std::mutex mutex_;
  Socket socket_;  // declared first: outlives the session that uses it
  SslConn conn_;
  std::string peer_;
};

// A TLS connection to host:port after a verified handshake, over connectTcpIPv4's socket; raises
// std::runtime_error for a failed look-up, std::system_error for a failed connect or a server that
// stays silent past the idle limit, TlsError for a failed handshake.
std::unique_ptr<SslConnection> connectTls(const std::string& host, int port);

// The port of an https URI that names none.
inline constexpr int kHttpsPort = 443;

// One request over a new TLS connection to the request's host (its Host header, else its URI) on the
// port named there, 443 otherwise. The request goes as it is (no Connection header is added).
// Reading errors are returned; failures of the look-up, the connection and TLS are raised.
ReadResult<Response> doHTTPreq(const Request& request);

// doHTTPreq, always. A reading error prints "doHTTPSreq: " and the error, then raises InternalError
// "doHTTPSreq[<error>]".
HttpReply doHTTPSreq(std::pair<Uri, Request> uriRequest);

}  // namespace tavix::qel::http_lowlevel
