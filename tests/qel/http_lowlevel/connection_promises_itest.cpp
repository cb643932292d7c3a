// What the connection code promises about connections made ahead and resumed TLS sessions, against
// real servers on 127.0.0.1: a GET is sent once more only when its connection made ahead ended before
// any byte of the answer came (a POST never), a connection the server has ended is not used, only the
// upstream proxy gets connections when one is set, an https server without a port is reached on 443,
// and a TLS session is offered once, only to the server (host and port) that gave it, whose name the
// handshake carries.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/http_lowlevel/tcp.hpp"
#include "qel/http_lowlevel/tls_client.hpp"
#include "qel/http_lowlevel/warm_connections.hpp"
#include "support/deadline.hpp"
#include "support/fake_game_server.hpp"
#include "support/local_client.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_test_server.hpp"

namespace tavix::qel::http_lowlevel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeGameServer;
using test::FakeResponse;
using test::TestCa;
using test::TlsTestServer;

// Long enough for a connection to show on a loaded machine; nothing shows in the short one.
constexpr auto kShows = 10s;
constexpr auto kQuiet = 200ms;

FakeResponse rawAnswer(std::string bytes) {
  FakeResponse r;
  r.raw = std::move(bytes);
  return r;
}

// The reply the session worker gives the item: the reply, or the failure.
struct Outcome {
  std::shared_ptr<HttpReply> reply;
  std::exception_ptr error;
};

Outcome throughWorker(const std::string& uri, std::optional<FormFields> fields = std::nullopt) {
  static const RequestQueue queue = deviDEVO();
  auto [absolute, request] = buildRequest("u", std::string("c"), Uri::parse(uri), std::move(fields), true);
  ReplyMailbox reply;
  queue.push(WorkerItem{absolute, std::move(request), reply, std::make_shared<const RefType>(), {}});
  try {
    if (auto value = reply.readFor(test::kWaitDeadline)) return {*value, nullptr};
    ADD_FAILURE() << "no reply within the deadline";
    return {nullptr, nullptr};
  } catch (...) {
    return {nullptr, std::current_exception()};
  }
}

// Waits until the connections made ahead for the game server are there.
void keepWarmAndWait(const std::string& serverUri) {
  const std::size_t before = warmConnections().made();
  keepWarmFor(Uri::parse(serverUri + "/"));
  ASSERT_TRUE(eventually([&] { return warmConnections().made() >= before + WarmConnections::kKeptPerTarget; }, kShows))
      << "no connections made ahead";
}

class ConnectionPromises : public ::testing::Test {
 protected:
  // As in the program: a server that goes away while a connection is being made ahead for it gives
  // that connection a write error, not the process a SIGPIPE.
  static void SetUpTestSuite() { platform::detail::startPlatform(); }
  test::ScopedEnv noProxy{"TAVIX_USE_PROXY_SERVER", std::nullopt};
};

// ---------------------------------------------------------------------------------------------
// A GET whose answer had begun to arrive is never sent again: in the game a GET can be an action.

TEST_F(ConnectionPromises, AGetWhoseAnswerHadBegunAndThenBrokeIsNotSentAgain) {
  TestCa ca("localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  struct Case {
    const char* name;
    std::string partial;
  };
  const std::vector<Case> cases = {
      {"the status line cut", "HTTP/1.1 200 O"},
      {"the head cut", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"},
      {"the body cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<html>half"},
      {"a chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\nabc"},
  };
  for (const bool tls : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "tls: " : "plain: ") + c.name);
      std::optional<FakeGameServer> plainServer;
      std::optional<TlsTestServer> tlsServer;
      test::HttpTestServer& game = tls ? static_cast<test::HttpTestServer&>(tlsServer.emplace(ca)) : plainServer.emplace();
      // The first answer breaks off; one sent again would be answered whole, and the action done twice.
      auto seen = std::make_shared<std::atomic<int>>(0);
      game.route("/adventure.php", [seen, partial = c.partial](const test::RecordedRequest&) {
        return (*seen)++ == 0 ? rawAnswer(partial) : FakeResponse::html("done again");
      });
      keepWarmAndWait(game.baseUri());

      const Outcome out = throughWorker(game.baseUri() + "/adventure.php?snarfblat=1");
      EXPECT_FALSE(out.reply) << "answered: " << (out.reply ? out.reply->body : "");
      EXPECT_TRUE(out.error);
      EXPECT_EQ(game.requestsTo("/adventure.php").size(), 1u);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A server of the test's own, plain or TLS, for what the test servers do not do: it ends the
// connections that carry no request within a while (as web servers end idle ones) in one of the ways
// a server ends them, it can break off or leave unanswered the first request, and several TLS ones
// can share one server context (its session cache and ticket keys).

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SharedServerContext = std::shared_ptr<SSL_CTX>;

SharedServerContext serverContext(const TestCa& ca, int maxVersion = 0) {
  SharedServerContext ctx(SSL_CTX_new(TLS_server_method()), SslCtxFree{});
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), maxVersion) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), ca.serverCertificate()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), ca.serverKey()) != 1)
    throw std::runtime_error("test TLS server context");
  return ctx;
}

// How the server ends a connection: TLS's close notification (a plain end of stream on a plain
// connection), an end of stream without it, or a reset.
enum class End { closeNotify, endOfStream, reset };
// What the first request that arrives gets; the others are answered.
enum class FirstRequest { answered, reset, leftUnanswered };
struct OwnServerOptions {
  std::size_t endingFirst = 0;  // the first this many connections are ended when idle
  End end = End::closeNotify;
  std::chrono::milliseconds idle = 100ms;
  FirstRequest first = FirstRequest::answered;
  bool ticketsOnFirstConnectionOnly = false;  // TLS 1.3: the later connections hand out no session
};

class OwnServer {
 public:
  // Over TLS with the context, plain without.
  explicit OwnServer(SharedServerContext ctx, OwnServerOptions options = {}) : ctx_(std::move(ctx)), options_(options) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~OwnServer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& thread : connections_) thread.join();
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  int port() const { return listener_.port(); }
  std::string baseUri() const { return (ctx_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port()); }
  std::size_t fullHandshakes() const { return full_.load(); }
  std::size_t resumedHandshakes() const { return resumed_.load(); }
  std::size_t endedIdle() const { return endedIdle_.load(); }
  // Request lines and bodies, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The name each handshake asked for (server name indication), "" for none.
  std::vector<std::string> serverNames() const {
    std::lock_guard lock(mutex_);
    return serverNames_;
  }

 private:
  using SslPtr = std::unique_ptr<SSL, void (*)(SSL*)>;

  void acceptLoop() {
    std::size_t index = 0;
    while (!stop_) {
      pollfd entry{listener_.fd(), POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      Socket accepted(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!accepted.valid()) continue;
      test::limitSocketWaits(accepted.get());
      const bool endsIdle = index < options_.endingFirst;
      const bool givesTickets = index == 0 || !options_.ticketsOnFirstConnectionOnly;
      ++index;
      connections_.emplace_back([this, socket = std::move(accepted), endsIdle, givesTickets]() mutable {
        serve(std::move(socket), endsIdle, givesTickets);
      });
    }
  }

  // Whether bytes came within the limit (false when the server stops first).
  bool readable(int fd, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20) > 0) return true;
    }
    return false;
  }

  static void end(Socket& socket, SSL* ssl, End how) {
    if (how == End::closeNotify && ssl != nullptr) SSL_shutdown(ssl);
    if (how == End::reset) {
      const linger abort{1, 0};
      ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ERR_clear_error();
    socket.reset();
  }

  void serve(Socket socket, bool endsIdle, bool givesTickets) {
    SslPtr ssl(nullptr, SSL_free);
    if (ctx_) {
      ssl.reset(SSL_new(ctx_.get()));
      ERR_clear_error();
      if (ssl && !givesTickets) SSL_set_num_tickets(ssl.get(), 0);
      if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1 || SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return;
      }
      ++(SSL_session_reused(ssl.get()) == 1 ? resumed_ : full_);
      const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mutex_);
      serverNames_.emplace_back(name != nullptr ? name : "");
    }
    if (!readable(socket.get(), endsIdle ? options_.idle : test::kWaitDeadline)) {
      if (!endsIdle) return;
      end(socket, ssl.get(), options_.end);
      ++endedIdle_;
      return;
    }
    // One request: its head, then as many body bytes as it announces.
    std::string received;
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = 0;
    char buffer[4096];
    while (headEnd == std::string::npos || received.size() < headEnd + 4 + wanted) {
      std::size_t n = 0;
      if (ssl) {
        if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &n) != 1) n = 0;
        ERR_clear_error();
      } else if (const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0); got > 0) {
        n = static_cast<std::size_t>(got);
      }
      if (n == 0) return;
      received.append(buffer, n);
      if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
        if (const auto at = received.find("Content-Length: "); at != std::string::npos && at < headEnd)
          wanted = std::stoul(received.substr(at + 16));
      }
    }
    bool isFirst = false;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(received.substr(0, received.find("\r\n")) + " " + received.substr(headEnd + 4));
      isFirst = requests_.size() == 1;
    }
    if (isFirst && options_.first == FirstRequest::reset) return end(socket, ssl.get(), End::reset);
    if (isFirst && options_.first == FirstRequest::leftUnanswered) {
      (void)readable(socket.get(), test::kWaitDeadline);  // until the client gives up, or the server stops
      return;
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    if (ssl) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl.get(), answer.data(), answer.size(), &written) == 1) SSL_shutdown(ssl.get());
      ERR_clear_error();
    } else {
      (void)::send(socket.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  SharedServerContext ctx_;
  OwnServerOptions options_;
  test::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> full_{0}, resumed_{0}, endedIdle_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> serverNames_;
  std::list<std::thread> connections_;  // touched by the acceptor alone until it is joined
  std::thread acceptor_;
};

// One GET over the program's own TLS client: the body, or the reading error.
std::string fetch(const std::string& uri) {
  auto result = doHTTPreq(buildRequest("u", std::nullopt, Uri::parse(uri), std::nullopt, true).second);
  return isError(result) ? "reading error: " + printConnError(std::get<ConnError>(result)) : std::get<Response>(result).body;
}

// ---------------------------------------------------------------------------------------------
// A TLS connection made ahead that the server has ended meanwhile is not used: a POST (never sent
// twice) goes on a new connection and reaches the server once.

TEST_F(ConnectionPromises, APostFindsAFreshConnectionWhenTheServerHasEndedTheOnesMadeAhead) {
  TestCa ca("localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  struct Case {
    const char* name;
    End end;
  };
  for (const Case& c : {Case{"close notification", End::closeNotify},
                        Case{"end of stream without one", End::endOfStream},
                        Case{"reset", End::reset}}) {
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
      SCOPED_TRACE(std::string(c.name) + (version == TLS1_3_VERSION ? ", TLS 1.3" : ", TLS 1.2"));
      OwnServer game(serverContext(ca, version), {WarmConnections::kKeptPerTarget, c.end, 100ms});
      keepWarmAndWait(game.baseUri());
      ASSERT_TRUE(eventually([&] { return game.endedIdle() == WarmConnections::kKeptPerTarget; }, kShows));

      const Outcome out = throughWorker(game.baseUri() + "/inv_use.php", FormFields{{"whichitem", "1"}});
      EXPECT_TRUE(out.reply) << displayText(out.error);
      if (out.reply) {
        EXPECT_EQ(out.reply->body, "ok");
      }
      EXPECT_EQ(game.requests(), std::vector<std::string>{"POST " + game.baseUri() +
                                                          "/inv_use.php HTTP/1.1 whichitem=1"});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The resend rule on the other ways a connection made ahead can fail before any answer: a reset
// (what a server that had closed the connection answers a request with) counts as closed, so a GET
// goes once more and a POST never; a server that takes the request and stays silent past the time
// limit has not closed anything, and the GET is not sent again.

TEST_F(ConnectionPromises, AGetResetBeforeAnyAnswerGoesOnceMoreAndAPostNever) {
  TestCa ca("localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  for (const bool tls : {false, true}) {
    for (const bool post : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "tls" : "plain") + (post ? " POST" : " GET"));
      OwnServer game(tls ? serverContext(ca) : nullptr, {.first = FirstRequest::reset});
      keepWarmAndWait(game.baseUri());
      const Outcome out = post ? throughWorker(game.baseUri() + "/inv_use.php", FormFields{{"whichitem", "1"}})
                               : throughWorker(game.baseUri() + "/main.php");
      if (post) {
        EXPECT_FALSE(out.reply);
        EXPECT_EQ(game.requests().size(), 1u);
      } else {
        EXPECT_TRUE(out.reply) << displayText(out.error);
        EXPECT_EQ(game.requests().size(), 2u);
      }
    }
  }
}

TEST_F(ConnectionPromises, AGetLeftUnansweredPastTheTimeLimitIsNotSentAgain) {
  TestCa ca("localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  // Short, with room for a handshake on a loaded machine; set before the connections are made, which
  // take the limit along.
  setConnectionTimeLimits({kConnectTimeLimit, 3s});
  struct Restore {
    ~Restore() { setConnectionTimeLimits({}); }
  } restore;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    OwnServer game(tls ? serverContext(ca) : nullptr, {.first = FirstRequest::leftUnanswered});
    keepWarmAndWait(game.baseUri());
    const Outcome out = throughWorker(game.baseUri() + "/main.php");
    EXPECT_FALSE(out.reply);
    EXPECT_EQ(game.requests().size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// With an upstream proxy, every connection goes to the proxy, those made ahead included.

TEST_F(ConnectionPromises, WithAnUpstreamProxyTheHttpsGameServerGetsNoConnectionAtAll) {
  TestCa ca("localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  TlsTestServer game(ca);
  game.setFallback([](const test::RecordedRequest&) { return FakeResponse::html("straight"); });
  FakeGameServer proxy;
  proxy.setFallback([](const test::RecordedRequest&) { return FakeResponse::html("via proxy"); });
  test::ScopedEnv useProxy("TAVIX_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(proxy.port()));

  const auto madeAhead = [&](std::size_t toProxy) {
    return eventually(
        [&] { return proxy.connectionsAccepted() >= toProxy || game.connectionsAccepted() > 0; }, kShows);
  };
  keepWarmFor(Uri::parse(game.baseUri() + "/"));
  EXPECT_TRUE(madeAhead(WarmConnections::kKeptPerTarget));
  for (int i = 0; i < 2; ++i) {
    const Outcome out = throughWorker(game.baseUri() + "/main.php");
    ASSERT_TRUE(out.reply) << displayText(out.error);
    EXPECT_EQ(out.reply->body, "via proxy");
  }
  // The connections taken are made again, to the proxy.
  EXPECT_TRUE(madeAhead(WarmConnections::kKeptPerTarget + 2));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(game.connectionsAccepted(), 0u);
  EXPECT_GE(proxy.connectionsAccepted(), WarmConnections::kKeptPerTarget + 2);
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[0].target, game.baseUri() + "/main.php");
}

// An https game server named without a port is reached on port 443, and so are its connections made
// ahead: the first click finds one there.
TEST_F(ConnectionPromises, AnHttpsServerNamedWithoutAPortHasItsConnectionsMadeAheadOnPort443) {
  const test::LoopbackBinding https(443);
  const std::string address = https.address();
  TestCa ca(address, address);
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  TlsTestServer game(ca, test::TlsOptions{.hostName = address, .binding = https});
  game.route("/main.php", FakeResponse::html("main"));
  keepWarmFor(Uri::parse("https://" + address + "/"));
  ASSERT_TRUE(eventually(
      [&] { return game.fullHandshakes() + game.resumedHandshakes() >= WarmConnections::kKeptPerTarget; }, kShows));

  const Outcome out = throughWorker("https://" + address + "/main.php");
  ASSERT_TRUE(out.reply) << displayText(out.error);
  EXPECT_EQ(out.reply->body, "main");
  // It took one made ahead, which is made again behind it.
  ASSERT_TRUE(eventually([&] { return game.connectionsAccepted() >= WarmConnections::kKeptPerTarget + 1; }, kShows));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(game.connectionsAccepted(), WarmConnections::kKeptPerTarget + 1);
}

// ---------------------------------------------------------------------------------------------
// A TLS session is offered only to the server that gave it: another service on the same host (another
// port) gets a full handshake, even one that would accept the session.

TEST_F(ConnectionPromises, ASessionOfOneServiceIsNotOfferedToAnotherPortOfTheSameHost) {
  TestCa ca("localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    // One server context behind both ports: each would resume a session the other gave.
    const SharedServerContext shared = serverContext(ca, version);
    OwnServer first(shared);
    OwnServer second(shared);
    EXPECT_EQ(fetch(first.baseUri() + "/"), "ok");
    EXPECT_EQ(fetch(first.baseUri() + "/"), "ok");
    ASSERT_EQ(first.resumedHandshakes(), 1u);  // so sessions are kept, and offered to this port

    EXPECT_EQ(fetch(second.baseUri() + "/"), "ok");
    EXPECT_EQ(second.fullHandshakes(), 1u);
    EXPECT_EQ(second.resumedHandshakes(), 0u);
    // And the second's own session serves it next time.
    EXPECT_EQ(fetch(second.baseUri() + "/"), "ok");
    EXPECT_EQ(second.resumedHandshakes(), 1u);
  }
}

// A TLS 1.3 session is offered once: a server may take each only once (as one that keeps its sessions
// does), and a session offered twice would let connections be linked to each other.
TEST_F(ConnectionPromises, ATls13SessionIsOfferedOnlyOnce) {
  TestCa ca("localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  const SharedServerContext ctx = serverContext(ca, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);  // sessions kept by the server, each resumed once
  OwnServer server(ctx, {.ticketsOnFirstConnectionOnly = true});
  // The first connection hands out two sessions, the later ones none: two resumptions, then a full
  // handshake again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fetch(server.baseUri() + "/"), "ok");
  EXPECT_EQ(server.resumedHandshakes(), 2u);
  EXPECT_EQ(server.fullHandshakes(), 2u);
}

// Servers that host several names on one address tell them apart by the name the client asks for; an
// address is no name and is not sent as one.
TEST_F(ConnectionPromises, TheHandshakeNamesTheHostOfTheUri) {
  TestCa ca("localhost", "127.0.0.1");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  OwnServer server(serverContext(ca));
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(fetch("https://localhost:" + port + "/"), "ok");
  EXPECT_EQ(fetch("https://127.0.0.1:" + port + "/"), "ok");
  EXPECT_EQ(server.serverNames(), (std::vector<std::string>{"localhost", ""}));
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
