#include "qel/http_lowlevel/tls_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <system_error>

#include "platform/console.hpp"
#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/http_lowlevel/warm_connections.hpp"
#include "qel/util/util.hpp"

namespace tavix::qel::http_lowlevel {

namespace {

constexpr int kReceiveChunk = 16 * 1024;  // one TLS record at most

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

struct SessionDeleter {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionDeleter>;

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

// Chains are verified one at a time: OpenSSL fills in cached fields of the trust store's shared
// certificates during a verification while another one may be reading them (connections are made
// ahead in parallel).
int verifyOneAtATime(X509_STORE_CTX* store, void* /*unused*/) {
  static std::mutex& mutex = *new std::mutex;  // never destroyed, as the context that calls it
  std::lock_guard lock(mutex);
  return X509_verify_cert(store);
}

SslCtxPtr makeContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw TlsError("cannot create a TLS context: " + openSslErrors());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    throw TlsError("cannot set the TLS version: " + openSslErrors());
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), verifyOneAtATime, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
    throw TlsError("cannot load the system trust store: " + openSslErrors());
  // Sessions are kept by ClientContext, per server, and only those of verified handshakes.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), &SslConnection::keepNewSession);
  return ctx;
}

bool expired(const SSL_SESSION* session, std::time_t now) {
  return SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <= now;
}

}  // namespace

// The client context and the sessions kept for later connections, per server ("host:port"; the host
// is also the name verified). Made anew with the trust store, so a session verified against an
// earlier store is never resumed.
struct ClientContext {
  SslCtxPtr ctx = makeContext();
  std::mutex mutex;
  std::map<std::string, std::deque<SessionPtr>> sessions;  // oldest first

  void keep(const std::string& server, SessionPtr session) {
    std::lock_guard lock(mutex);
    auto& kept = sessions[server];
    kept.push_back(std::move(session));
    if (kept.size() > kKeptSessionsPerServer) kept.pop_front();
  }

  // The newest session of the server that can still be resumed. A TLS 1.3 session (a ticket) is
  // given out once, as a client should; a TLS 1.2 one stays for the next connection too.
  SessionPtr offer(const std::string& server) {
    std::lock_guard lock(mutex);
    const auto found = sessions.find(server);
    if (found == sessions.end()) return nullptr;
    auto& kept = found->second;
    const std::time_t now = std::time(nullptr);
    std::erase_if(kept, [&](const SessionPtr& session) {
      return expired(session.get(), now) || SSL_SESSION_is_resumable(session.get()) != 1;
    });
    if (kept.empty()) {
      sessions.erase(found);
      return nullptr;
    }
    if (SSL_SESSION_get_protocol_version(kept.back().get()) >= TLS1_3_VERSION) {
      SessionPtr newest = std::move(kept.back());
      kept.pop_back();
      return newest;
    }
    SSL_SESSION_up_ref(kept.back().get());
    return SessionPtr(kept.back().get());
  }
};

namespace {

// The client context is made once per trust-store setting: loading the store is the costly part,
// and SSL_CERT_FILE / SSL_CERT_DIR are read at that moment.
std::shared_ptr<ClientContext> clientContext() {
  // Never destroyed: session workers are detached and may still connect while the process exits.
  static std::mutex& mutex = *new std::mutex;
  static std::string& cachedKey = *new std::string;
  static std::shared_ptr<ClientContext>& cached = *new std::shared_ptr<ClientContext>;
  const auto file = util::getEnvMaybe("SSL_CERT_FILE");
  const auto dir = util::getEnvMaybe("SSL_CERT_DIR");
  std::string key = (file ? "1" + *file : "0") + '\0' + (dir ? "1" + *dir : "0");
  std::lock_guard lock(mutex);
  if (!cached || key != cachedKey) {
    cached = std::make_shared<ClientContext>();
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

SslConnection::SslConnection(Socket socket, SslPtr ssl, std::string peer, std::shared_ptr<ClientContext> context)
    : socket_(std::move(socket)), context_(std::move(context)), peer_(std::move(peer)) {
  conn_.sslContext = std::move(ssl);
  SSL_set_app_data(conn_.sslContext.get(), this);
}

SslConnection::~SslConnection() = default;

int SslConnection::keepNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* conn = static_cast<const SslConnection*>(SSL_get_app_data(ssl));
  if (conn == nullptr || SSL_get_verify_result(ssl) != X509_V_OK || SSL_SESSION_is_resumable(session) != 1) return 0;
  conn->context_->keep(conn->peer_, SessionPtr(session));
  return 1;
}

void SslConnection::handshake() {
  SSL* ssl = conn_.sslContext.get();
  if (SessionPtr kept = context_->offer(peer_)) {
    // A refused session costs nothing: the server then makes a full handshake, verified as always.
    ERR_clear_error();
    if (SSL_set_session(ssl, kept.get()) != 1) ERR_clear_error();
  }
  ERR_clear_error();
  if (const int rc = SSL_connect(ssl); rc != 1) {
    const int savedErrno = errno;
    if (ranOutOfTime(SSL_get_error(ssl, rc), savedErrno)) {
      ERR_clear_error();
      throw std::system_error(ETIMEDOUT, std::generic_category(), "TLS handshake with " + peer_);
    }
    std::string detail = openSslErrors();
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) detail += std::string(detail.empty() ? "" : "; ") + X509_verify_cert_error_string(verify);
    if (detail.empty()) detail = "connection ended";
    throw TlsError("TLS handshake with " + peer_ + " failed: " + detail);
  }
}

bool SslConnection::stillOpen() {
  std::lock_guard lock(mutex_);
  const int fd = socket_.get();
  pollfd state{fd, POLLIN | POLLRDHUP, 0};
  const int ready = ::poll(&state, 1, 0);
  if (ready == 0) return true;
  if (ready < 0 || (state.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  // Something came: after a handshake that is usually the server's session tickets. They are read
  // (and kept) without waiting for more.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  SSL* ssl = conn_.sslContext.get();
  char byte = 0;
  ERR_clear_error();
  const int n = SSL_read(ssl, &byte, 1);
  const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, n);
  ERR_clear_error();
  const bool restored = ::fcntl(fd, F_SETFL, flags) == 0;
  // Data before any request, a close notification or a broken session: not to be used.
  return restored && n <= 0 && error == SSL_ERROR_WANT_READ;
}

bool SslConnection::receivedAny() {
  std::lock_guard lock(mutex_);
  return receivedAny_;
}

void SslConnection::receive(SslConn& conn) {
  char buffer[kReceiveChunk];
  ERR_clear_error();
  const int n = SSL_read(conn.sslContext.get(), buffer, sizeof buffer);
  if (n > 0) {
    receivedAny_ = true;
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
  std::shared_ptr<ClientContext> context = clientContext();
  ERR_clear_error();
  SslPtr ssl(SSL_new(context->ctx.get()));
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
  auto conn = std::make_unique<SslConnection>(std::move(socket), std::move(ssl), host + ":" + std::to_string(port),
                                              std::move(context));
  conn->handshake();
  return conn;
}

namespace {

// One exchange on the connection (see exchangeUnlessClosedFirst); the close notification follows an
// exchange that is over.
std::optional<ReadResult<Response>> exchange(SslConnection& conn, const Request& request, bool resendable) {
  auto result = exchangeUnlessClosedFirst(resendable, [&conn] { return conn.receivedAny(); }, [&] {
    conn.connPut(renderRequestHead(request));
    conn.connPut(request.body);
    conn.connFlush();
    return switchResponse(conn, true, true, readResponseHead(conn), request);
  });
  if (result) conn.close();
  return result;
}

}  // namespace

ReadResult<Response> doHTTPreq(const Request& request) {
  const std::string* host = findHeader(request.headers, "Host");
  const Authority authority = parseAuthority(host != nullptr ? *host : uriAuthority(request.uri), kHttpsPort);
  const WarmTarget target{WarmTarget::Road::tls, authority.host, authority.port};
  const AfterFetch refill(target);
  if (std::optional<WarmConnection> warm = warmConnections().take(target)) {
    if (auto result = exchange(*warm->tls, request, request.method == RequestMethod::Kind::GET))
      return std::move(*result);
  }
  const auto conn = connectTls(authority.host, authority.port);
  return *exchange(*conn, request, false);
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
