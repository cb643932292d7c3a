// The roads to a server look its name up once while the addresses are fresh, and again after a
// connection to it failed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <system_error>

#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/http_lowlevel/tcp.hpp"
#include "qel/http_lowlevel/tls_client.hpp"
#include "support/local_client.hpp"
#include "support/deadline.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_test_server.hpp"

namespace tavix::qel::http_lowlevel {
namespace {

using test::FakeResponse;

std::pair<Uri, Request> get(const std::string& uri) {
  return buildRequest("u", std::string("c"), Uri::parse(uri), std::nullopt, true);
}

TEST(AddressCacheRoads, PlainAndTlsRoadsLookAHostUpOnceUntilAConnectionToItFails) {
  test::ScopedEnv noProxy("TAVIX_USE_PROXY_SERVER", std::nullopt);
  test::TestCa ca("localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  test::FakeGameServer plain;
  test::TlsTestServer tls(ca);
  plain.route("/main.php", FakeResponse::html("main"));
  tls.route("/main.php", FakeResponse::html("main"));
  const std::string plainPage = "http://localhost:" + std::to_string(plain.port()) + "/main.php";
  const std::string tlsPage = "https://localhost:" + std::to_string(tls.port()) + "/main.php";
  const RequestQueue queue = deviDEVO();
  auto viaWorker = [&queue](const std::string& uri) {
    auto [absolute, request] = get(uri);
    ReplyMailbox reply;
    queue.push(WorkerItem{absolute, std::move(request), reply, std::make_shared<const RefType>(), {}});
    return test::awaitMailbox("the worker's reply", reply)->body;
  };
  AddressCache& cache = addressCache();
  cache.forget("localhost");

  const std::size_t before = cache.lookups();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(viaWorker(plainPage), "main");
    EXPECT_EQ(httpDispatch(get(plainPage)).body, "main");
  }
  EXPECT_EQ(cache.lookups(), before + 1);
  // The TLS road asks for IPv4 addresses alone: one more look-up, then none.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(httpDispatch(get(tlsPage)).body, "main");
  EXPECT_EQ(cache.lookups(), before + 2);

  // A connection that cannot be made sends the next request for the host, of either family, to the
  // name service again.
  const test::ReservedPort closed;
  EXPECT_THROW(httpDispatch(get("http://localhost:" + std::to_string(closed.number()) + "/")), std::system_error);
  EXPECT_EQ(viaWorker(plainPage), "main");
  EXPECT_EQ(cache.lookups(), before + 3);
  EXPECT_EQ(httpDispatch(get(tlsPage)).body, "main");
  EXPECT_EQ(cache.lookups(), before + 4);
  EXPECT_THROW(doHTTPSreq(get("https://localhost:" + std::to_string(closed.number()) + "/")), std::system_error);
  EXPECT_EQ(httpDispatch(get(tlsPage)).body, "main");
  EXPECT_EQ(cache.lookups(), before + 5);
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
