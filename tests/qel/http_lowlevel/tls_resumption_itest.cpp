// TLS sessions resumed from earlier connections to the same server, seen from the TLS test server's
// count of full and resumed handshakes; and what a resumed session never changes: the certificate of
// a server that cannot resume it is verified as on any first connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <string>

#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/tcp.hpp"
#include "qel/http_lowlevel/tls_client.hpp"
#include "support/local_client.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_test_server.hpp"

namespace tavix::qel::http_lowlevel {
namespace {

using test::FakeResponse;
using test::TestCa;
using test::TlsOptions;
using test::TlsTestServer;

std::string bodyOf(const std::string& uri) {
  auto result = doHTTPreq(buildRequest("u", std::nullopt, Uri::parse(uri), std::nullopt, true).second);
  if (isError(result)) return "reading error: " + printConnError(std::get<ConnError>(result));
  return std::get<Response>(result).body;
}

TEST(TlsResumption, LaterConnectionsToTheSameServerResumeOnEveryVersion) {
  TestCa ca("localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    TlsOptions options;
    options.minVersion = TLS1_2_VERSION;
    options.maxVersion = version;
    TlsTestServer server(ca, options);
    server.route("/", FakeResponse::html("page"));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bodyOf(server.baseUri() + "/"), "page");
    EXPECT_EQ(server.fullHandshakes(), 1u);
    EXPECT_EQ(server.resumedHandshakes(), 3u);
  }
}

TEST(TlsResumption, ASessionIsResumedOnlyUnderTheNameItWasVerifiedFor) {
  TestCa ca("localhost", "127.0.0.1");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  TlsTestServer server(ca);
  server.route("/", FakeResponse::html("page"));
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(bodyOf("https://localhost:" + port + "/"), "page");
  EXPECT_EQ(bodyOf("https://127.0.0.1:" + port + "/"), "page");
  EXPECT_EQ(server.fullHandshakes(), 2u);
  EXPECT_EQ(bodyOf("https://localhost:" + port + "/"), "page");
  EXPECT_EQ(server.resumedHandshakes(), 1u);
}

// A TCP forwarder on a loopback port of its own to whichever server it is pointed at now: the client
// sees one name and port while the server behind them changes.
class Forwarder {
 public:
  Forwarder() { thread_ = std::thread([this] { run(); }); }
  ~Forwarder() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  void pointAt(int port) { to_ = port; }

 private:
  // One connection at a time is enough for requests made one after another.
  void run() {
    while (!stop_) {
      pollfd entry{listener_.fd(), POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      Socket client(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      Socket server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_in address = test::loopbackAddress(to_.load());
      if (!client.valid() || ::connect(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        continue;
      pump(client, server);
    }
  }
  // Bytes both ways until either side ends (or the forwarder stops).
  void pump(const Socket& a, const Socket& b) {
    char buffer[16384];
    while (!stop_) {
      pollfd ends[2] = {{a.get(), POLLIN, 0}, {b.get(), POLLIN, 0}};
      if (::poll(ends, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (ends[i].revents == 0) continue;
        const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  test::LoopbackListener listener_;
  std::atomic<int> to_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Behind the same name and port, a server that cannot resume the kept session (another process, new
// keys): a full handshake, whose certificate is verified as always.
TEST(TlsResumption, AServerThatCannotResumeGetsAFullHandshakeAndItsCertificateVerified) {
  struct Case {
    const char* name;
    bool sameCa;
  };
  for (const Case& c : {Case{"a certificate of the trusted CA", true}, Case{"a certificate of another CA", false}}) {
    SCOPED_TRACE(c.name);
    TestCa trusted("localhost");
    TestCa other("localhost");
    test::ScopedEnv trust("SSL_CERT_FILE", trusted.caFile());
    Forwarder front;
    const std::string uri = "https://localhost:" + std::to_string(front.port()) + "/";
    TlsTestServer first(trusted);
    first.route("/", FakeResponse::html("first"));
    front.pointAt(first.port());
    ASSERT_EQ(bodyOf(uri), "first");
    ASSERT_EQ(bodyOf(uri), "first");
    ASSERT_EQ(first.resumedHandshakes(), 1u);  // so a session is kept for this name and port

    TlsTestServer second(c.sameCa ? trusted : other);
    second.route("/", FakeResponse::html("second"));
    front.pointAt(second.port());
    if (c.sameCa) {
      EXPECT_EQ(bodyOf(uri), "second");
      EXPECT_EQ(second.fullHandshakes(), 1u);
    } else {
      try {
        bodyOf(uri);
        ADD_FAILURE() << "handshake accepted";
      } catch (const TlsError& e) {
        EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
      }
      EXPECT_TRUE(second.requests().empty());
    }
    EXPECT_EQ(second.resumedHandshakes(), 0u);
  }
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
