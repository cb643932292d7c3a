#include "qel/http_lowlevel/tls_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <system_error>

#include "platform/console.hpp"
#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/util/util.hpp"

namespace tavix::qel::http_lowlevel {

namespace {

constexpr int kReceiveChunk = 16 * 1024;  // one TLS record at most

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// OpenSSL's queued errors for this thread, joined; empties the queue.
std::string openSslErrors() {
  std::string out;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!out.empty()) out += "; ";
    out += buffer;
  }
  return out;
}

SslCtxPtr makeContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SslCtxDeleter{});
  if (!ctx) throw TlsError("cannot create a TLS context: " + openSslErrors());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    throw TlsError("cannot set the TLS version: " + openSslErrors());
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
    throw TlsError("cannot load the system trust store: " + openSslErrors());
  return ctx;
}

// The client context is made once per trust-store setting: loading the store is the costly part,
// and SSL_CERT_FILE / SSL_CERT_DIR are read at that moment.
SslCtxPtr clientContext() {
  // Never destroyed: session workers are detached and may still connect while the process exits.
  static std::mutex& mutex = *new std::mutex;
  static std::string& cachedKey = *new std::string;
  static SslCtxPtr& cached = *new SslCtxPtr;
  const auto file = util::getEnvMaybe("SSL_CERT_FILE");
  const auto dir = util::getEnvMaybe("SSL_CERT_DIR");
  std::string key = (file ? "1" + *file : "0") + '\0' + (dir ? "1" + *dir : "0");
  std::lock_guard lock(mutex);
  if (!cached || key != cachedKey) {
    cached = makeContext();
    cachedKey = std::move(key);
  }
  return cached;
}

// The socket is blocking with the idle limit on it, so a TLS call that would have to wait again has
// waited that long for nothing.
bool ranOutOfTime(int sslError, int savedErrno) {
  return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE ||
         (sslError == SSL_ERROR_SYSCALL && isIdleTimeout(savedErrno));
}

bool isIpLiteral(const std::string& host) {
  in6_addr buffer{};
  return inet_pton(AF_INET, host.c_str(), &buffer) == 1 || inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

}  // namespace

void SslDeleter::operator()(ssl_st* ssl) const { SSL_free(ssl); }

SslConnection::SslConnection(Socket socket, SslPtr ssl, std::string peer)
    : socket_(std::move(socket)), peer_(std::move(peer)) {
  conn_.sslContext = std::move(ssl);
}

SslConnection::~SslConnection() = default;

void SslConnection::receive(SslConn& conn) {
  char buffer[kReceiveChunk];
  ERR_clear_error();
  const int n = SSL_read(conn.sslContext.get(), buffer, sizeof buffer);
  if (n > 0) {
    conn.sslUnreadInput.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    return;
  }
  const int savedErrno = errno;
  const int error = SSL_get_error(conn.sslContext.get(), n);
  if (error == SSL_ERROR_ZERO_RETURN) throw TlsError("TLS session closed by the server before the answer was complete");
  if (ranOutOfTime(error, savedErrno)) {
    ERR_clear_error();
    throw std::system_error(ETIMEDOUT, std::generic_category(), "receive from " + peer_);
  }
  std::string detail = openSslErrors();
  if (detail.empty()) detail = savedErrno != 0 ? std::strerror(savedErrno) : "connection ended";
  throw TlsError("TLS receive failed: " + detail);
}

std::string SslConnection::connGetBlock(std::size_t n) {
  std::lock_guard lock(mutex_);
  const std::size_t before = conn_.sslUnreadInput.size();
  try {
    while (conn_.sslUnreadInput.size() < n) receive(conn_);
  } catch (...) {
    conn_.sslUnreadInput.truncate(before);
    throw;
  }
  return conn_.sslUnreadInput.take(n);
}

std::string SslConnection::connGetLine() {
  std::lock_guard lock(mutex_);
  const std::size_t before = conn_.sslUnreadInput.size();
  try {
    for (;;) {
      const std::size_t at = conn_.sslUnreadInput.findLineFeed();
      if (at != std::string::npos) return conn_.sslUnreadInput.take(at + 1);
      receive(conn_);
    }
  } catch (...) {
    conn_.sslUnreadInput.truncate(before);
    throw;
  }
}

void SslConnection::connPut(std::string_view text) {
  std::lock_guard lock(mutex_);
  conn_.sslPendingOutput.emplace_back(text);
}

void SslConnection::connFlush() {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const std::string& chunk : conn_.sslPendingOutput) all += chunk;
  std::size_t sent = 0;
  while (sent < all.size()) {
    ERR_clear_error();
    const int n = SSL_write(conn_.sslContext.get(), all.data() + sent, static_cast<int>(all.size() - sent));
    if (n <= 0) {
      const int savedErrno = errno;
      if (ranOutOfTime(SSL_get_error(conn_.sslContext.get(), n), savedErrno)) {
        ERR_clear_error();
        throw std::system_error(ETIMEDOUT, std::generic_category(), "send to " + peer_);
      }
      std::string detail = openSslErrors();
      if (detail.empty()) detail = savedErrno != 0 ? std::strerror(savedErrno) : "connection ended";
      throw TlsError("TLS send failed: " + detail);
    }
    sent += static_cast<std::size_t>(n);
  }
  conn_.sslPendingOutput.clear();
}

std::string SslConnection::connGetContents() { throw InternalError("SslConn:connGetContents should not be called"); }

void SslConnection::close() {
  std::lock_guard lock(mutex_);
  if (conn_.sslContext) {
    ERR_clear_error();
    SSL_shutdown(conn_.sslContext.get());
    ERR_clear_error();
  }
}

std::unique_ptr<SslConnection> connectTls(const std::string& host, int port) {
  Socket socket = connectTcpIPv4(host, port);
  const std::string peer = host + ":" + std::to_string(port);

  const SslCtxPtr ctx = clientContext();
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) throw TlsError("cannot create a TLS session: " + openSslErrors());
  if (SSL_set_fd(ssl.get(), socket.get()) != 1) throw TlsError("cannot attach the TLS session: " + openSslErrors());
  if (isIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1)
      throw TlsError("cannot set the address to verify: " + openSslErrors());
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 || SSL_set1_host(ssl.get(), host.c_str()) != 1)
      throw TlsError("cannot set the host name to verify: " + openSslErrors());
  }
  if (const int rc = SSL_connect(ssl.get()); rc != 1) {
    const int savedErrno = errno;
    if (ranOutOfTime(SSL_get_error(ssl.get(), rc), savedErrno)) {
      ERR_clear_error();
      throw std::system_error(ETIMEDOUT, std::generic_category(), "TLS handshake with " + peer);
    }
    std::string detail = openSslErrors();
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) detail += std::string(detail.empty() ? "" : "; ") + X509_verify_cert_error_string(verify);
    if (detail.empty()) detail = "connection ended";
    throw TlsError("TLS handshake with " + host + ":" + std::to_string(port) + " failed: " + detail);
  }
  return std::make_unique<SslConnection>(std::move(socket), std::move(ssl), peer);
}

ReadResult<Response> doHTTPreq(const Request& request) {
  const std::string* host = findHeader(request.headers, "Host");
  const Authority authority = parseAuthority(host != nullptr ? *host : uriAuthority(request.uri), kHttpsPort);
  const auto conn = connectTls(authority.host, authority.port);
  conn->connPut(renderRequestHead(request));
  conn->connPut(request.body);
  conn->connFlush();
  auto result = switchResponse(*conn, true, true, readResponseHead(*conn), request);
  conn->close();
  return result;
}

HttpReply doHTTPSreq(std::pair<Uri, Request> uriRequest) {
  auto& [uri, request] = uriRequest;
  auto result = doHTTPreq(request);
  if (isError(result)) {
    const std::string printed = printConnError(std::get<ConnError>(result));
    platform::consoleLine("doHTTPSreq: " + printed);
    throw InternalError("doHTTPSreq[" + printed + "]");
  }
  Response& response = std::get<Response>(result);
  return HttpReply{std::move(uri), std::move(response.body), headerPairs(std::move(response.headers)), response.code};
}

}  // namespace tavix::qel::http_lowlevel
