// The program's own HTTPS client on OpenSSL: TLS 1.2 or newer with the library's default secure
// suites, SNI, and the server's chain and host name verified against the system trust store (which
// SSL_CERT_FILE / SSL_CERT_DIR may replace). One TLS connection per request, never reused; the TLS
// sessions of verified handshakes are kept a while, so that the next connection to the same server
// resumes one instead of making a full handshake.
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
struct ssl_session_st;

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

struct ClientContext;

// A TLS connection as the response reader sees it: the SslConn under a lock, each operation
// holding it for its whole duration. A failed operation leaves the record as it found it and raises
// TlsError (a session ended before a line or block was complete included), or std::system_error
// ETIMEDOUT when the server sent or took no byte within the idle limit.
class SslConnection final : public ConnFunctionsBundle {
 public:
  // `peer` ("host:port") names the server in the failure of a connection that ran out of its idle
  // limit, and the TLS sessions the connection leaves for later ones. Connect with `handshake`.
  SslConnection(Socket socket, SslPtr ssl, std::string peer, std::shared_ptr<ClientContext> context);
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

  // For a connection made ahead and not used yet: false when the server has closed or broken it, or
  // has sent anything but TLS's own messages (new session tickets, which are kept). Never waits.
  bool stillOpen();
  // Whether any byte of an answer has come since the handshake.
  bool receivedAny();
  // The socket's descriptor, to watch for the server's close while the connection waits unused.
  int fd() const { return socket_.get(); }

  // The context's new-session callback: keeps a session of a verified handshake for later
  // connections to the same server. 1 when it took the reference.
  static int keepNewSession(ssl_st* ssl, ssl_session_st* session);

 private:
  friend std::unique_ptr<SslConnection> connectTls(const std::string& host, int port);
  void handshake();
  void receive(SslConn& conn);

  std::mutex mutex_;
  Socket socket_;  // declared first: outlives the session that uses it
  std::shared_ptr<ClientContext> context_;  // keeps the sessions this connection is given
  SslConn conn_;
  std::string peer_;
  bool receivedAny_ = false;
};

// A new TLS connection to host:port after a verified handshake, over connectTcpIPv4's socket, resuming
// a kept session of the same server when there is one (a server that refuses it gets a full
// handshake); raises std::runtime_error for a failed look-up, std::system_error for a failed connect
// or a server that stays silent past the idle limit, TlsError for a failed handshake.
std::unique_ptr<SslConnection> connectTls(const std::string& host, int port);

// How many TLS sessions are kept for one server (host, port and name): every TLS 1.3 session is
// offered once, and a server hands out two per connection.
inline constexpr std::size_t kKeptSessionsPerServer = 4;

// The port of an https URI that names none.
inline constexpr int kHttpsPort = 443;

// One request over a TLS connection to the request's host (its Host header, else its URI) on the
// port named there, 443 otherwise: one made ahead for that server when there is one (see
// warm_connections.hpp), else a new one. The request goes as it is (no Connection header is added).
// Reading errors are returned; failures of the look-up, the connection and TLS are raised.
ReadResult<Response> doHTTPreq(const Request& request);

// doHTTPreq, always. A reading error prints "doHTTPSreq: " and the error, then raises InternalError
// "doHTTPSreq[<error>]".
HttpReply doHTTPSreq(std::pair<Uri, Request> uriRequest);

}  // namespace tavix::qel::http_lowlevel
