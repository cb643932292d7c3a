// Connections made ahead of the requests that take them, against real servers on 127.0.0.1: which
// requests take one, what happens when the server has closed it, when one is closed unused, and that
// no other server ever gets one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/http_lowlevel/tcp.hpp"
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
using Road = WarmTarget::Road;

// Long enough for a connection or a close to show on a loaded machine; nothing shows in the short one.
constexpr auto kShows = 5s;
constexpr auto kQuiet = 200ms;

HttpReply dispatch(const std::string& uri, const std::optional<FormFields>& fields = std::nullopt) {
  return httpDispatch(buildRequest("u", std::string("c"), Uri::parse(uri), fields, true));
}

FakeResponse closeWithoutAnswer() {
  FakeResponse r;
  r.raw = "";
  return r;
}

// A listening socket on a free loopback port, and the connections it accepts.
class Listener {
 public:
  int port() const { return listener_.port(); }
  WarmTarget target() const { return WarmTarget{Road::plain, "127.0.0.1", port()}; }
  // The next connection that arrives within `wait`.
  std::optional<Socket> accept(std::chrono::milliseconds wait) const {
    pollfd entry{listener_.fd(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Socket accepted(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) return std::nullopt;
    test::limitSocketWaits(accepted.get());
    return accepted;
  }

 private:
  test::LoopbackListener listener_;
};

// True when the server's end sees the program's end closed, with nothing sent, within `wait`.
bool seesTheEndUnused(const Socket& server, std::chrono::milliseconds wait) {
  pollfd entry{server.get(), POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  return ::recv(server.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

// On the process's connections made ahead, as the program uses them.
class WarmConnectionsTest : public ::testing::Test {
 protected:
  // As in the program: a server that goes away while a connection is being made ahead for it gives
  // that connection a write error, not the process a SIGPIPE.
  static void SetUpTestSuite() { platform::detail::startPlatform(); }
  ~WarmConnectionsTest() override {
    warmConnections().setIdleLimit(WarmConnections::kIdleLimit);
    warmConnections().setPauseWindow(WarmConnections::kPauseWindow);
  }
  test::ScopedEnv noProxy{"TAVIX_USE_PROXY_SERVER", std::nullopt};
};

TEST_F(WarmConnectionsTest, ThePagesRequestsTakeConnectionsMadeAheadAndEachCarriesOne) {
  FakeGameServer game;
  game.route("/page.php", FakeResponse::html("page"));
  keepWarmFor(Uri::parse(game.baseUri() + "/"));
  ASSERT_TRUE(eventually([&] { return game.connectionsAccepted() == WarmConnections::kKeptPerTarget; }, kShows));
  const std::size_t madeBefore = warmConnections().made();

  EXPECT_EQ(dispatch(game.baseUri() + "/page.php").body, "page");
  EXPECT_EQ(dispatch(game.baseUri() + "/page.php").body, "page");
  // Each request went on a connection made ahead, one each ("Connection: close"), and what they
  // took is made again behind them.
  ASSERT_EQ(game.requests().size(), 2u);
  for (const auto& request : game.requests()) EXPECT_EQ(request.header("Connection"), "close");
  ASSERT_TRUE(eventually([&] { return warmConnections().made() == madeBefore + 2; }, kShows));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(game.connectionsAccepted(), WarmConnections::kKeptPerTarget + 2);
}

TEST_F(WarmConnectionsTest, OverTlsTheyAreThroughTheirHandshakeAndResumeTheSessionsOfEarlierOnes) {
  test::TestCa ca("localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  test::TlsTestServer game(ca);
  game.route("/page.php", FakeResponse::html("page"));
  keepWarmFor(Uri::parse(game.baseUri() + "/"));
  ASSERT_TRUE(eventually(
      [&] { return game.fullHandshakes() + game.resumedHandshakes() == WarmConnections::kKeptPerTarget; }, kShows));
  const std::size_t fullAtStart = game.fullHandshakes();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dispatch(game.baseUri() + "/page.php").body, "page");
  // No request waited for a handshake of its own, and every connection made behind them resumed.
  ASSERT_TRUE(eventually([&] { return game.connectionsAccepted() == WarmConnections::kKeptPerTarget + 4; }, kShows));
  ASSERT_TRUE(eventually(
      [&] { return game.fullHandshakes() + game.resumedHandshakes() == WarmConnections::kKeptPerTarget + 4; }, kShows));
  EXPECT_EQ(game.fullHandshakes(), fullAtStart);
  EXPECT_EQ(game.requestsTo("/page.php").size(), 4u);
}

// The server closes the connection on the request, before any byte of an answer: a GET goes once
// more on a new connection and is answered; a POST is never sent twice and fails as a network error.
TEST_F(WarmConnectionsTest, AGetWhoseConnectionTheServerHadClosedGoesOnceMoreAndAPostNever) {
  test::TestCa ca("localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    std::optional<FakeGameServer> plainServer;
    std::optional<test::TlsTestServer> tlsServer;
    test::HttpTestServer* game = tls ? static_cast<test::HttpTestServer*>(&tlsServer.emplace(ca)) : &plainServer.emplace();
    std::atomic<int> seen{0};
    game->setFallback([&](const test::RecordedRequest&) {
      return seen++ == 0 ? closeWithoutAnswer() : FakeResponse::html("answered");
    });
    const std::size_t madeBefore = warmConnections().made();
    keepWarmFor(Uri::parse(game->baseUri() + "/"));
    ASSERT_TRUE(eventually([&] { return warmConnections().made() == madeBefore + WarmConnections::kKeptPerTarget; }, kShows));

    EXPECT_EQ(dispatch(game->baseUri() + "/page.php").body, "answered");
    EXPECT_EQ(game->requestsTo("/page.php").size(), 2u);

    seen = 0;
    EXPECT_ANY_THROW(dispatch(game->baseUri() + "/login.php", FormFields{{"name", "x"}}));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(game->requestsTo("/login.php").size(), 1u);
  }
}

// Seen when the server closes it, not only when a request would take it: in the pause that follows,
// one new connection is made in place of those closed, and that one is what the next request takes.
TEST_F(WarmConnectionsTest, ConnectionsTheServerClosesAreSeenWhenTheyCloseAndOneIsMadeInTheirPlace) {
  Listener server;
  warmConnections().keep(server.target());
  for (std::size_t i = 0; i < WarmConnections::kKeptPerTarget; ++i) {
    std::optional<Socket> accepted = server.accept(kShows);
    ASSERT_TRUE(accepted);
    ::shutdown(accepted->get(), SHUT_RDWR);
  }
  // No request asks for one, yet the replacement comes.
  std::optional<Socket> replacement = server.accept(kShows);
  ASSERT_TRUE(replacement);
  ASSERT_TRUE(eventually([&] { return warmConnections().ready(server.target()) == 1; }, kShows));
  // One, not one for each closed: the rest are made after the next request.
  EXPECT_FALSE(server.accept(kQuiet));
  std::optional<WarmConnection> taken = warmConnections().take(server.target());
  ASSERT_TRUE(taken);
  ASSERT_EQ(::send(taken->plain.get(), "x", 1, MSG_NOSIGNAL), 1);
  char byte = 0;
  EXPECT_EQ(::recv(replacement->get(), &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'x');
}

// A server that closes every connection at once costs, through a pause, one new connection per idle
// limit, not a connection for each close.
TEST_F(WarmConnectionsTest, AServerThatClosesEveryConnectionAtOnceGetsAtMostOneNewPerIdleLimit) {
  constexpr auto kIdle = 500ms;
  constexpr auto kWindow = 2500ms;
  warmConnections().setIdleLimit(kIdle);
  warmConnections().setPauseWindow(kWindow);
  Listener server;
  const auto named = std::chrono::steady_clock::now();
  warmConnections().keep(server.target());
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  while (std::chrono::steady_clock::now() < named + kWindow + kIdle) {
    if (std::optional<Socket> accepted = server.accept(100ms)) {
      arrivals.push_back(std::chrono::steady_clock::now());
      ::shutdown(accepted->get(), SHUT_RDWR);
    }
  }
  ASSERT_GE(arrivals.size(), WarmConnections::kKeptPerTarget + 2);
  EXPECT_LE(arrivals.size(), WarmConnections::kKeptPerTarget + kWindow / kIdle + 1);
  // After the first ones, made at the start, each new one waited for the idle limit.
  for (std::size_t i = WarmConnections::kKeptPerTarget + 1; i < arrivals.size(); ++i)
    EXPECT_GE(arrivals[i] - arrivals[i - 1], kIdle - 50ms) << "connection " << i;
}

// Closed at the idle limit without a request on them; in the pause one new connection takes their place.
TEST_F(WarmConnectionsTest, ConnectionsLeftUnusedForTheIdleLimitAreClosedAndOneTakesTheirPlace) {
  Listener server;
  const std::size_t closedBefore = warmConnections().closedUnused();
  warmConnections().setIdleLimit(300ms);
  warmConnections().keep(server.target());
  std::vector<Socket> accepted;
  for (std::size_t i = 0; i < WarmConnections::kKeptPerTarget; ++i) {
    std::optional<Socket> socket = server.accept(kShows);
    ASSERT_TRUE(socket);
    accepted.push_back(std::move(*socket));
  }
  for (const Socket& socket : accepted) EXPECT_TRUE(seesTheEndUnused(socket, kShows));
  EXPECT_EQ(warmConnections().closedUnused(), closedBefore + WarmConnections::kKeptPerTarget);
  EXPECT_TRUE(server.accept(kShows));
}

// Through a player's pause (shortened limits): after the first idle limit one connection stays ready,
// made again at most once per idle limit (over TLS each resumes its session); past the window none
// is kept or made, and the next request is answered and starts again as at start.
TEST_F(WarmConnectionsTest, APauseKeepsOneReadyAtMostOneNewPerIdleLimitAndNothingPastTheWindow) {
  constexpr auto kIdle = 400ms;
  constexpr auto kWindow = 2400ms;
  test::TestCa ca("localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  warmConnections().setIdleLimit(kIdle);
  warmConnections().setPauseWindow(kWindow);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    std::optional<FakeGameServer> plainServer;
    std::optional<test::TlsTestServer> tlsServer;
    test::HttpTestServer* game = tls ? static_cast<test::HttpTestServer*>(&tlsServer.emplace(ca)) : &plainServer.emplace();
    game->route("/page.php", FakeResponse::html("page"));
    const Uri base = Uri::parse(game->baseUri() + "/");
    const WarmTarget target{tls ? Road::tls : Road::plain, base.host(), game->port()};
    keepWarmFor(base);

    EXPECT_EQ(dispatch(game->baseUri() + "/page.php").body, "page");
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return warmConnections().ready(target) == WarmConnections::kKeptPerTarget; }, kShows));
    // Counted on the program's side: the server accepts a connection a moment after it is made.
    const std::size_t madeAtClick = warmConnections().made();
    // The server counts a handshake a moment after the program has its end of it: those made at
    // start, and the one made in place of the one the click took. On a loaded machine the first one of
    // the pause may be counted by then too; it resumes, as every later one must.
    if (tls) {
      ASSERT_TRUE(eventually(
          [&] {
            return tlsServer->fullHandshakes() + tlsServer->resumedHandshakes() >= WarmConnections::kKeptPerTarget + 1;
          },
          kShows));
    }
    const std::size_t fullAtClick = tls ? tlsServer->fullHandshakes() : 0;

    // Sampled through the pause, from half an idle limit past the first one to the window's end.
    std::size_t most = 0;
    std::size_t withOne = 0;
    std::size_t samples = 0;
    std::this_thread::sleep_until(clicked + kIdle + kIdle / 2);
    while (std::chrono::steady_clock::now() < clicked + kWindow - kIdle / 4) {
      const std::size_t ready = warmConnections().ready(target);
      most = std::max(most, ready);
      withOne += ready == 1 ? 1 : 0;
      ++samples;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(most, 1u);
    // Ready nearly all the time (a new one takes a moment to be made).
    EXPECT_GE(withOne * 10, samples * 8) << withOne << " of " << samples;
    const std::size_t madeInPause = warmConnections().made() - madeAtClick;
    EXPECT_LE(madeInPause, static_cast<std::size_t>(kWindow / kIdle) + 1);
    EXPECT_GE(madeInPause, static_cast<std::size_t>(kWindow / kIdle) - 2);
    if (tls) {
      EXPECT_EQ(tlsServer->fullHandshakes(), fullAtClick)
          << "resumed " << tlsServer->resumedHandshakes() << ", accepted " << game->connectionsAccepted();
    }

    // Past the window: nothing kept, nothing made. A connection begun just before the window closed may
    // still be on its way on a loaded machine (a TLS handshake under a sanitizer): an idle limit past the
    // window, it is made and counted.
    std::this_thread::sleep_until(clicked + kWindow + kIdle);
    ASSERT_TRUE(eventually([&] { return warmConnections().ready(target) == 0; }, kShows));
    const std::size_t madeAfter = warmConnections().made();
    std::this_thread::sleep_for(3 * kIdle);
    EXPECT_EQ(warmConnections().ready(target), 0u);
    EXPECT_EQ(warmConnections().made(), madeAfter);

    EXPECT_EQ(dispatch(game->baseUri() + "/page.php").body, "page");
    EXPECT_TRUE(eventually([&] { return warmConnections().ready(target) == WarmConnections::kKeptPerTarget; }, kShows));
  }
}

TEST_F(WarmConnectionsTest, NothingIsEverConnectedAheadToAnotherServer) {
  FakeGameServer game;
  FakeGameServer other;
  other.route("/file.txt", FakeResponse::html("data"));
  game.route("/page.php", FakeResponse::html("page"));
  keepWarmFor(Uri::parse(game.baseUri() + "/"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dispatch(other.baseUri() + "/file.txt").body, "data");
    EXPECT_EQ(dispatch(game.baseUri() + "/page.php").body, "page");
  }
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(other.connectionsAccepted(), 3u);
}

// A request waits for the connection being made for it while that is due sooner than a new one,
// never for one that is late by a whole set-up.
TEST(WarmConnectionsWaiting, ARequestWaitsOnlyForAConnectionDueSoonerThanANewOne) {
  Listener server;
  const WarmTarget target = server.target();
  auto delay = std::make_shared<std::atomic<int>>(50);
  WarmConnections connections([delay](const WarmTarget& t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay->load()));
    WarmConnection made;
    made.plain = connectTcp(t.host, t.port);
    return made;
  });
  connections.keep(target);
  ASSERT_TRUE(eventually([&] { return connections.made() == WarmConnections::kKeptPerTarget; }, kShows));
  for (std::size_t i = 0; i < WarmConnections::kKeptPerTarget; ++i) ASSERT_TRUE(connections.take(target));

  // Being made, due in about 50 ms: taken once made.
  connections.fetched(target);
  EXPECT_TRUE(connections.take(target));

  // Late: many times its usual set-up. The request goes on without it well before it is made.
  for (std::size_t i = 1; i < WarmConnections::kKeptPerTarget; ++i) ASSERT_TRUE(connections.take(target));
  *delay = 1500;
  connections.fetched(target);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connections.take(target));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
