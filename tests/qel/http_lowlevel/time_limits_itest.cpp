// Time limits toward servers on every road (session worker, httpDispatch over plain HTTP, the upstream
// proxy and TLS, doHTTPSreq): a connection that cannot be made, and a server that accepts and then
// stays silent, fail the request within the shortened limits, the way a refused connection does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/http_lowlevel/tcp.hpp"
#include "qel/http_lowlevel/tls_client.hpp"
#include "support/deadline.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_test_server.hpp"

namespace tavix::qel::http_lowlevel {
namespace {

using namespace std::chrono_literals;
using test::FakeGameServer;
using test::FakeResponse;

constexpr auto kConnectLimit = 300ms;
constexpr auto kIdleLimit = 400ms;
constexpr auto kRoomForAHandshake = 3s;
// Far below what a request held for ever would take, far above the limits.
constexpr auto kFailsWithin = 8s;

// The limits shortened for one test, the constants again afterwards.
class ShortLimits {
 public:
  ShortLimits() { setConnectionTimeLimits({kConnectLimit, kIdleLimit}); }
  ~ShortLimits() { setConnectionTimeLimits({}); }
};

// A listening socket on 127.0.0.1 (ephemeral port) with a backlog of 0.
Socket listener() {
  Socket s = openTcpSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s.get(), 0) != 0)
    throw std::system_error(errno, std::generic_category(), "listen");
  return s;
}

int portOf(const Socket& s) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Accepts every connection and never reads or writes a byte until it goes.
class SilentServer {
 public:
  SilentServer() : listen_(listener()), port_(portOf(listen_)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd entry{listen_.get(), POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) continue;
        Socket accepted(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (accepted.valid()) held_.push_back(std::move(accepted));
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  Socket listen_;
  int port_;
  std::atomic<bool> stop_{false};
  std::vector<Socket> held_;  // the accepting thread's alone
  std::thread thread_;
};

// A port whose connections are never completed: its one-place backlog is filled by a connection
// nobody accepts, so further connection requests go unanswered.
class UnansweredPort {
 public:
  UnansweredPort() : listen_(listener()), port_(portOf(listen_)), filler_(connectTcp("127.0.0.1", port_)) {}
  int port() const { return port_; }

 private:
  Socket listen_;
  int port_;
  Socket filler_;
};

// Holds every request a test server receives until the test ends: a server that reads the request
// and never answers.
class Silence {
 public:
  ~Silence() { release_.set_value(); }
  std::function<FakeResponse(const test::RecordedRequest&)> handler() const {
    return [released = released_](const test::RecordedRequest&) {
      released.wait_for(30s);
      return FakeResponse::html("too late");
    };
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

std::pair<Uri, Request> get(const std::string& uri) {
  return buildRequest("u", std::string("c"), Uri::parse(uri), std::nullopt, true);
}

// One request on a road, its failure rethrown.
using Road = std::function<void(const std::string& uri)>;

void viaWorker(const std::string& uri) {
  const RequestQueue queue = deviDEVO();
  auto [absolute, request] = get(uri);
  ReplyMailbox reply;
  queue.push(WorkerItem{absolute, std::move(request), reply, std::make_shared<const RefType>(), {}});
  test::awaitMailbox("the worker's reply", reply, kFailsWithin * 2);
}

void viaDispatch(const std::string& uri) { httpDispatch(get(uri)); }
void viaHttpsRequest(const std::string& uri) { doHTTPSreq(get(uri)); }

// The failure of the request within kFailsWithin: its error code and text.
std::system_error failureOf(const Road& road, const std::string& uri) {
  const auto start = std::chrono::steady_clock::now();
  try {
    test::withDeadline("a request to " + uri, [road, uri] { road(uri); }, kFailsWithin * 2);
  } catch (const std::system_error& e) {
    EXPECT_LT(std::chrono::steady_clock::now() - start, kFailsWithin) << uri;
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << uri << " failed otherwise: " << e.what();
    return std::system_error(0, std::generic_category());
  }
  ADD_FAILURE() << uri << " succeeded";
  return std::system_error(0, std::generic_category());
}

class TimeLimits : public ::testing::Test {
 protected:
  TimeLimits() : tls(ca) {
    game.route("/silent.php", silence.handler());
    tls.route("/silent.php", silence.handler());
  }

  ShortLimits limits;
  test::ScopedEnv noProxy{"TAVIX_USE_PROXY_SERVER", std::nullopt};
  test::TestCa ca{"localhost"};
  test::ScopedEnv trust{"SSL_CERT_FILE", ca.caFile()};
  FakeGameServer game;
  test::TlsTestServer tls;
  SilentServer silent;
  UnansweredPort unanswered;
  Silence silence;  // declared last: lets the held handlers go before the servers end
};

TEST_F(TimeLimits, EveryRoadGivesUpOnAConnectionNotMadeAndOnASilentServer) {
  const std::string silentPlain = "127.0.0.1:" + std::to_string(silent.port());
  const std::string silentTls = "localhost:" + std::to_string(silent.port());
  const std::string unansweredPlain = "127.0.0.1:" + std::to_string(unanswered.port());
  const std::string unansweredTls = "localhost:" + std::to_string(unanswered.port());
  const std::string gamePlain = "127.0.0.1:" + std::to_string(game.port());
  const std::string gameTls = "localhost:" + std::to_string(tls.port());
  struct Case {
    std::string road;
    Road send;
    std::string uri;
    std::string failure;  // the text up to the error's own
  };
  const Case cases[] = {
      {"worker", viaWorker, "http://" + unansweredPlain + "/", "connect to " + unansweredPlain},
      {"worker", viaWorker, "http://" + silentPlain + "/", "receive from " + silentPlain},
      {"worker", viaWorker, "http://" + gamePlain + "/silent.php", "receive from " + gamePlain},
      {"dispatch", viaDispatch, "http://" + unansweredPlain + "/", "connect to " + unansweredPlain},
      {"dispatch", viaDispatch, "http://" + gamePlain + "/silent.php", "receive from " + gamePlain},
      {"dispatch over TLS", viaDispatch, "https://" + unansweredTls + "/", "connect to " + unansweredTls},
      {"dispatch over TLS", viaDispatch, "https://" + silentTls + "/", "TLS handshake with " + silentTls},
      {"dispatch over TLS", viaDispatch, "https://" + gameTls + "/silent.php", "receive from " + gameTls},
      {"HTTPS request", viaHttpsRequest, "https://" + unansweredTls + "/", "connect to " + unansweredTls},
      {"HTTPS request", viaHttpsRequest, "https://" + gameTls + "/silent.php", "receive from " + gameTls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road + " " + c.uri);
    // The TLS test server's handshake can outlast the short idle limit on a loaded machine under a
    // sanitizer; the limit these cases check is the wait for the answer after the handshake, so the
    // handshake gets room.
    const bool handshakes = c.uri.starts_with("https://" + gameTls + "/");
    if (handshakes) setConnectionTimeLimits({kConnectLimit, kRoomForAHandshake});
    const std::system_error failure = failureOf(c.send, c.uri);
    if (handshakes) setConnectionTimeLimits({kConnectLimit, kIdleLimit});
    EXPECT_EQ(failure.code(), std::error_code(ETIMEDOUT, std::generic_category()));
    EXPECT_EQ(std::string(failure.what()), c.failure + ": " + std::generic_category().message(ETIMEDOUT));
  }
  // Through the upstream proxy, on the worker and the dispatcher alike.
  {
    test::ScopedEnv proxy("TAVIX_USE_PROXY_SERVER", silentPlain);
    for (const Road& road : {Road(viaWorker), Road(viaDispatch)}) {
      const std::system_error failure = failureOf(road, "https://game.invalid/main.php");
      EXPECT_EQ(std::string(failure.what()), "receive from " + silentPlain + ": Connection timed out");
    }
  }
}

TEST_F(TimeLimits, ASilentServerNoLongerHoldsUpTheItemsBehindIt) {
  game.route("/main.php", FakeResponse::html("main"));
  const RequestQueue queue = deviDEVO();
  std::vector<ReplyMailbox> replies;
  for (const char* path : {"/silent.php", "/main.php", "/silent.php", "/main.php"}) {
    auto [absolute, request] = get(game.baseUri() + path);
    replies.emplace_back();
    queue.push(WorkerItem{absolute, std::move(request), replies.back(), std::make_shared<const RefType>(), {}});
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_THROW(test::awaitMailbox("a silent page's reply", replies[i], kFailsWithin), std::system_error);
    } else {
      EXPECT_EQ(test::awaitMailbox("the next page's reply", replies[i], kFailsWithin)->body, "main");
    }
  }
}

// The idle limit counts from the last byte, not from the start: an answer that keeps coming, however
// slowly, is read whole.
TEST_F(TimeLimits, AnAnswerThatKeepsComingIsNotCutOff) {
  const Socket server = listener();
  const int port = portOf(server);
  static constexpr int kPieces = 8;
  static constexpr auto kPause = kIdleLimit / 3;  // kPieces pauses: well over the limit in all
  auto answering = std::async(std::launch::async, [&server] {
    Socket peer(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    test::limitSocketWaits(peer.get());
    char buffer[4096];
    ::recv(peer.get(), buffer, sizeof buffer, 0);
    sendAll(peer.get(), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPieces) + "\r\n\r\n");
    for (int i = 0; i < kPieces; ++i) {
      std::this_thread::sleep_for(kPause);
      sendAll(peer.get(), "x");
    }
  });
  const HttpReply reply = test::withDeadline(
      "a slow answer", [port] { return httpDispatch(get("http://127.0.0.1:" + std::to_string(port) + "/")); });
  EXPECT_EQ(reply.body, std::string(kPieces, 'x'));
  answering.get();
}

// A request body the server never takes: the send gives up once nothing moves for the idle limit.
TEST_F(TimeLimits, ASendThatNothingTakesGivesUp) {
  const std::string peer = "127.0.0.1:" + std::to_string(silent.port());
  auto [uri, request] = get("http://" + peer + "/upload.php");
  request.body.assign(16u << 20, 'x');  // far more than the socket buffers hold
  const auto start = std::chrono::steady_clock::now();
  try {
    test::withDeadline("a send nobody takes", [request = std::move(request)] { libraryHttpRequest(request); },
                       kFailsWithin * 2);
    ADD_FAILURE() << "the request was sent";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "send to " + peer + ": Connection timed out");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kFailsWithin);
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
