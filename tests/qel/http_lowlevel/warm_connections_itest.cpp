// Connections made ahead of the requests that take them, against real servers on 127.0.0.1: which
// requests take one, what happens when the server has closed it, when one is closed unused, and that
// no other server ever gets one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  ~WarmConnectionsTest() override { warmConnections().setIdleLimit(WarmConnections::kIdleLimit); }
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
  ASSERT_TRUE(eventually([&] { return game.fullHandshakes() == WarmConnections::kKeptPerTarget; }, kShows));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dispatch(game.baseUri() + "/page.php").body, "page");
  // No request waited for a handshake of its own: every connection after the first two resumed.
  ASSERT_TRUE(eventually([&] { return game.resumedHandshakes() == 4; }, kShows));
  EXPECT_EQ(game.fullHandshakes(), WarmConnections::kKeptPerTarget);
  EXPECT_EQ(game.connectionsAccepted(), WarmConnections::kKeptPerTarget + 4);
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

TEST_F(WarmConnectionsTest, AConnectionTheServerClosedMeanwhileIsNotTaken) {
  Listener server;
  const std::size_t madeBefore = warmConnections().made();
  warmConnections().keep(server.target());
  for (std::size_t i = 0; i < WarmConnections::kKeptPerTarget; ++i) {
    std::optional<Socket> accepted = server.accept(kShows);
    ASSERT_TRUE(accepted);
    ::shutdown(accepted->get(), SHUT_RDWR);
  }
  // Given a moment for the ends to arrive, nothing is handed out.
  ASSERT_TRUE(
      eventually([&] { return warmConnections().made() == madeBefore + WarmConnections::kKeptPerTarget; }, kShows));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_FALSE(warmConnections().take(server.target()));
}

TEST_F(WarmConnectionsTest, AConnectionLeftUnusedForTheIdleLimitIsClosedAndNotMadeAgain) {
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
  EXPECT_FALSE(warmConnections().take(server.target()));
  EXPECT_FALSE(server.accept(kQuiet));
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
