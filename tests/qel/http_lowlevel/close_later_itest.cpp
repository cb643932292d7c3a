// Closing a server exchange's socket later: within a thread's CloseLater scope the socket stays open
// until the scope ends (one held at a time), and without a scope it closes at once. Seen from the peer
// of a real socket pair.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "qel/http_lowlevel/tcp.hpp"

namespace tavix::qel::http_lowlevel {
namespace {

using namespace std::chrono_literals;

// One end as the program's stream, the other as the server that watches for the end of the input.
struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    stream = std::make_unique<HttpStream>(Socket(fds[0]));
    peer = Socket(fds[1]);
  }
  // True when the peer's input ends within `wait`: the other end was closed.
  bool peerSeesTheEnd(std::chrono::milliseconds wait) const {
    pollfd entry{peer.get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return ::recv(peer.get(), &byte, 1, MSG_DONTWAIT) == 0;
  }
  std::unique_ptr<HttpStream> stream;
  Socket peer;
};

// Long enough for a close to show on a loaded machine; a socket held open shows nothing in it.
constexpr auto kShows = 5s;
constexpr auto kQuiet = 100ms;

TEST(CloseLater, WithoutAScopeTheSocketClosesAtOnce) {
  Pair pair;
  pair.stream->closeLater();
  EXPECT_TRUE(pair.stream->isClosed());
  EXPECT_TRUE(pair.peerSeesTheEnd(kShows));
}

TEST(CloseLater, WithinAScopeTheSocketClosesWhenTheScopeEnds) {
  Pair pair;
  {
    CloseLater scope;
    pair.stream->closeLater();
    EXPECT_TRUE(pair.stream->isClosed());  // the stream let go of it
    EXPECT_FALSE(pair.peerSeesTheEnd(kQuiet));
  }
  EXPECT_TRUE(pair.peerSeesTheEnd(kShows));
}

TEST(CloseLater, ASecondSocketClosesTheOneHeldAndNestedScopesCloseTheirOwn) {
  Pair first, second, inner;
  {
    CloseLater outer;
    first.stream->closeLater();
    second.stream->closeLater();
    EXPECT_TRUE(first.peerSeesTheEnd(kShows));
    EXPECT_FALSE(second.peerSeesTheEnd(kQuiet));
    {
      CloseLater nested;
      inner.stream->closeLater();
      EXPECT_FALSE(inner.peerSeesTheEnd(kQuiet));
    }
    EXPECT_TRUE(inner.peerSeesTheEnd(kShows));
    EXPECT_FALSE(second.peerSeesTheEnd(kQuiet));  // still the outer scope's
  }
  EXPECT_TRUE(second.peerSeesTheEnd(kShows));
}

TEST(CloseLater, AScopeHoldsOnlyItsOwnThreadsSockets) {
  Pair pair;
  CloseLater scope;
  std::thread other([&pair] { pair.stream->closeLater(); });
  other.join();
  EXPECT_TRUE(pair.peerSeesTheEnd(kShows));
}

TEST(CloseLater, AMovedSocketKeepsItsIdleLimit) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Socket other(fds[1]);
  Socket socket;
  socket = Socket::idleLimited(fds[0]);
  EXPECT_TRUE(socket.isIdleLimited());
  Socket moved(std::move(socket));
  EXPECT_TRUE(moved.isIdleLimited());
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
