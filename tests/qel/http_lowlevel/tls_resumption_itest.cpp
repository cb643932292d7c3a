// TLS sessions resumed from earlier connections to the same server, seen from the TLS test server's
// count of full and resumed handshakes; and what a resumed session never changes: the certificate of
// a server that cannot resume it is verified as on any first connection.
#include <gtest/gtest.h>

#include <string>

#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/tls_client.hpp"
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

// A server on the same name and port that cannot resume the kept session (another process, new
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
    TlsOptions options;
    {
      TlsTestServer first(trusted);
      first.route("/", FakeResponse::html("first"));
      ASSERT_EQ(bodyOf(first.baseUri() + "/"), "first");
      ASSERT_EQ(bodyOf(first.baseUri() + "/"), "first");
      ASSERT_EQ(first.resumedHandshakes(), 1u);  // so a session is kept for this server
      options.port = first.port();
    }
    TlsTestServer second(c.sameCa ? trusted : other, options);
    second.route("/", FakeResponse::html("second"));
    if (c.sameCa) {
      EXPECT_EQ(bodyOf(second.baseUri() + "/"), "second");
      EXPECT_EQ(second.fullHandshakes(), 1u);
    } else {
      try {
        bodyOf(second.baseUri() + "/");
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
