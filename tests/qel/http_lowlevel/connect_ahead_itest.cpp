// Connections opened ahead: which later connect of the thread takes the one opened ahead, and when it
// makes its own instead, seen from a real listening socket on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/http_lowlevel/tcp.hpp"
#include "qel/util_types.hpp"
#include "support/deadline.hpp"
#include "support/local_client.hpp"
#include "support/temp_dir.hpp"

namespace tavix::qel::http_lowlevel {
namespace {

using namespace std::chrono_literals;
using Road = ConnectAhead::Road;

// Long enough for a connection or a close to show on a loaded machine; nothing shows in the short one.
constexpr auto kShows = 5s;
constexpr auto kQuiet = 100ms;

// A listening socket on a free loopback port, and the connections it accepts.
class Listener {
 public:
  Listener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(socket_.get(), 16) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no listening socket");
    }
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }
  // The next connection that arrives within `wait`.
  std::optional<Socket> accept(std::chrono::milliseconds wait) const {
    pollfd entry{socket_.get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Socket accepted(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) return std::nullopt;
    test::limitSocketWaits(accepted.get());
    return accepted;
  }

 private:
  Socket socket_;
  int port_ = 0;
};

// The byte the program's end sends arrives at the server's end: the two are one connection.
bool sameConnection(const Socket& program, const Socket& server) {
  if (::send(program.get(), "x", 1, MSG_NOSIGNAL) != 1) return false;
  char byte = 0;
  return ::recv(server.get(), &byte, 1, 0) == 1 && byte == 'x';
}

// True when the server's end sees the program's end closed within `wait`.
bool seesTheEnd(const Socket& server, std::chrono::milliseconds wait) {
  pollfd entry{server.get(), POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  return ::recv(server.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

Socket connectOn(Road road, const std::string& host, int port) {
  return road == Road::tls ? connectTcpIPv4(host, port) : connectTcp(host, port);
}

TEST(ConnectAhead, TheThreadsNextConnectOnTheSameRoadTakesTheConnectionOpenedAhead) {
  for (Road road : {Road::plain, Road::tls}) {
    SCOPED_TRACE(road == Road::tls ? "tls road" : "plain road");
    Listener listener;
    ConnectAhead scope;
    ConnectAhead::open("127.0.0.1", listener.port(), road);
    std::optional<Socket> ahead = listener.accept(kShows);
    ASSERT_TRUE(ahead);

    Socket taken = connectOn(road, "127.0.0.1", listener.port());
    EXPECT_TRUE(sameConnection(taken, *ahead));
    EXPECT_FALSE(listener.accept(kQuiet));
    // Taken once: the next connect makes its own.
    Socket next = connectOn(road, "127.0.0.1", listener.port());
    EXPECT_TRUE(listener.accept(kShows));
  }
}

TEST(ConnectAhead, AConnectionThatDoesNotFitOrThatThePeerEndedIsNotTaken) {
  using Connect = std::function<Socket(int port, int otherPort)>;
  const Connect plainHere = [](int port, int) { return connectTcp("127.0.0.1", port); };
  const auto nothing = [](Socket&) {};
  struct Case {
    std::string name;
    std::function<void(Socket& server)> meanwhile;  // done to the server's end of the one opened ahead
    Connect connect;
    bool toOther;             // the connect goes to the other listener
    bool closedWithTheScope;  // not taken and kept to the end; else dropped by the connect
  };
  const std::vector<Case> cases = {
      {"another port", nothing, [](int, int other) { return connectTcp("127.0.0.1", other); }, true, true},
      {"another road", nothing, [](int port, int) { return connectTcpIPv4("127.0.0.1", port); }, false, true},
      {"the host spelt otherwise", nothing, [](int port, int) { return connectTcp("localhost", port); }, false, true},
      {"the server closed it", [](Socket& server) { server.reset(); }, plainHere, false, false},
      {"the server sent something",
       [](Socket& server) { ASSERT_EQ(::send(server.get(), "!", 1, MSG_NOSIGNAL), 1); }, plainHere, false, false},
      {"it waited longer than a connection opened ahead may",
       [](Socket&) { std::this_thread::sleep_for(ConnectAhead::kAheadLifetime); }, plainHere, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener, other;
    std::optional<Socket> ahead;
    {
      ConnectAhead scope;
      ConnectAhead::open("127.0.0.1", listener.port(), Road::plain);
      ahead = listener.accept(kShows);
      ASSERT_TRUE(ahead);
      c.meanwhile(*ahead);
      std::this_thread::sleep_for(20ms);  // what the server did reaches the program's end
      Socket made = c.connect(listener.port(), other.port());
      // A connection of its own.
      std::optional<Socket> own = (c.toOther ? other : listener).accept(kShows);
      ASSERT_TRUE(own);
      EXPECT_TRUE(sameConnection(made, *own));
      if (c.closedWithTheScope) {
        EXPECT_FALSE(seesTheEnd(*ahead, kQuiet));
      }
    }
    if (c.closedWithTheScope) {
      EXPECT_TRUE(seesTheEnd(*ahead, kShows));
    }
  }
}

TEST(ConnectAhead, NothingIsOpenedWithoutAScopeOrWhileOneIsHeldAndAFailureIsLeftToTheRequest) {
  Listener listener;
  ConnectAhead::open("127.0.0.1", listener.port(), Road::plain);
  EXPECT_FALSE(listener.accept(kQuiet));
  {
    ConnectAhead scope;
    ConnectAhead::open("127.0.0.1", listener.port(), Road::plain);
    ConnectAhead::open("127.0.0.1", listener.port(), Road::plain);
    EXPECT_TRUE(listener.accept(kShows));
    EXPECT_FALSE(listener.accept(kQuiet));
  }
  // A port where nothing listens: nothing is raised ahead; the request's own connect fails.
  const test::ReservedPort closed;
  ConnectAhead scope;
  EXPECT_NO_THROW(ConnectAhead::open("127.0.0.1", closed.number(), Road::plain));
  EXPECT_THROW(connectTcp("127.0.0.1", closed.number()), std::system_error);
}

// The road a request for the URI takes decides the connection opened ahead: the TLS client's for https,
// the simple client's for http, the upstream proxy's whenever one is set.
TEST(ConnectAhead, ARequestsRoadDecidesWhatIsOpenedAhead) {
  Listener listener;
  const std::string port = std::to_string(listener.port());
  struct Case {
    std::string name;
    std::string uri;
    std::optional<std::string> proxy;
    Road road;
  };
  const std::vector<Case> cases = {
      {"https", "https://127.0.0.1:" + port + "/", std::nullopt, Road::tls},
      {"http", "http://127.0.0.1:" + port + "/", std::nullopt, Road::plain},
      {"through the upstream proxy", "https://game.invalid/", "127.0.0.1:" + port, Road::plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv proxy("TAVIX_USE_PROXY_SERVER", c.proxy);
    ConnectAhead scope;
    connectAheadFor(Uri::parse(c.uri));
    std::optional<Socket> ahead = listener.accept(kShows);
    ASSERT_TRUE(ahead);
    Socket taken = connectOn(c.road, "127.0.0.1", listener.port());
    EXPECT_TRUE(sameConnection(taken, *ahead));
    EXPECT_FALSE(listener.accept(kQuiet));
  }
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
