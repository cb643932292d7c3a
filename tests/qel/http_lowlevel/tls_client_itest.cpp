// The program's own TLS client against the TLS test server, trusting the test CA through
// SSL_CERT_FILE exactly as it trusts the system store in production.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/http_lowlevel/tls_client.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_test_server.hpp"

namespace tavix::qel::http_lowlevel {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;
using test::TestCa;
using test::TlsOptions;
using test::TlsTestServer;

// With no form fields the request comes out as a GET. Callers of doHTTPSreq and httpDispatch pass
// the whole pair; doHTTPreq takes only the request, hence the `.second` in those tests.
std::pair<Uri, Request> get(const std::string& uri) {
  return buildRequest("u", std::string("c"), Uri::parse(uri), std::nullopt, true);
}

// The server sends these bytes as they stand, so a test can give an interim head, an unsupported
// header or text that is no HTTP at all.
FakeResponse rawAnswer(std::string bytes) {
  FakeResponse r;
  r.raw = std::move(bytes);
  return r;
}

class TlsClient : public ::testing::Test {
 protected:
  TlsClient() : server(ca) { server.route("/login.php", FakeResponse::html("welcome")); }
  // The port is not the default for https, so the Host header has to carry it.
  std::string authority() const { return "localhost:" + std::to_string(server.port()); }

  // Declaration order matters: the server and the trust setting are both built from this CA, so it
  // must stay above them. The constructor's initializer list does not change that order.
  TestCa ca{"localhost"};
  TlsTestServer server;
  test::ScopedEnv trust{"SSL_CERT_FILE", ca.caFile()};
  test::ScopedEnv noProxy{"TAVIX_USE_PROXY_SERVER", std::nullopt};
};

TEST_F(TlsClient, ExchangeOnTheUrisPortWithoutConnectionHeader) {
  const std::string uri = server.baseUri() + "/login.php";
  // Form fields turn the request into a POST; `a=1` is three bytes, which gives the Content-Length
  // of 3 below.
  HttpReply reply = doHTTPSreq(buildRequest("u", std::string("c"), Uri::parse(uri), FormFields{{"a", "1"}}, true));
  EXPECT_EQ(reply.uri.text(), uri);
  EXPECT_EQ(reply.code, ResponseCode::of(200));
  EXPECT_EQ(reply.body, "welcome");
  ASSERT_EQ(server.requests().size(), 1u);
  // The whole request is compared byte for byte, so header order counts and an added Connection
  // header would fail here. The request line carries the absolute URI, not just the path.
  EXPECT_EQ(server.requests()[0].raw,
            "POST " + uri +
                " HTTP/1.1\r\nCookie: c\r\nUser-Agent: u\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 3\r\nHost: " +
                authority() + "\r\n\r\na=1");
}

TEST_F(TlsClient, AnAddressIsVerifiedAgainstTheCertificatesAddress) {
  auto result = doHTTPreq(get("https://127.0.0.1:" + std::to_string(server.port()) + "/login.php").second);
  // An answer that cannot be read comes back as an error value in the result, while a refused
  // handshake is thrown as TlsError.
  ASSERT_FALSE(isError(result));
  EXPECT_EQ(std::get<Response>(result).body, "welcome");
}

TEST_F(TlsClient, DispatchAndWorkerTakeTlsForHttpsWithoutProxy) {
  const std::string uri = server.baseUri() + "/login.php";
  EXPECT_EQ(httpDispatch(get(uri)).body, "welcome");

  RequestQueue queue = deviDEVO();
  auto [absolute, request] = get(uri);
  ReplyMailbox reply;
  queue.push(WorkerItem{absolute, std::move(request), reply, std::make_shared<const RefType>(), {}});
  // The wait is bounded, so a worker that never answers fails the test instead of hanging it.
  auto answer = reply.readFor(10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)->body, "welcome");
  // The first request came from httpDispatch, the second from the worker, so index 1 below is the
  // worker's.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].raw, "GET " + uri + " HTTP/1.1\r\nCookie: c\r\nUser-Agent: u\r\nHost: " +
                                          authority() + "\r\n\r\n");
}

TEST_F(TlsClient, DoHttpsReqIgnoresTheProxySetting) {
  // Overrides the fixture's setting for this test only. A request sent by way of this proxy
  // address would not reach the test server, so the answer shows that the proxy was not used.
  test::ScopedEnv proxy("TAVIX_USE_PROXY_SERVER", "127.0.0.1:1");
  EXPECT_EQ(doHTTPSreq(get(server.baseUri() + "/login.php")).body, "welcome");
}

TEST_F(TlsClient, ChunkedAnswerAndInterimHead) {
  // 50 chunks of 1000 bytes. A TLS record holds at most 16384, so the body spans several records
  // and chunk borders need not match record borders.
  FakeResponse chunked = FakeResponse::html(std::string(50000, 'z'));
  chunked.framing = FakeResponse::Framing::Chunked;
  chunked.chunkSize = 1000;
  server.route("/chunked", chunked);
  // The 100 head has no body and must be skipped; taken as the answer, it would hide the 200 head
  // whose four bytes are expected.
  server.route("/interim",
               rawAnswer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal"));
  EXPECT_EQ(doHTTPSreq(get(server.baseUri() + "/chunked")).body, std::string(50000, 'z'));
  EXPECT_EQ(doHTTPSreq(get(server.baseUri() + "/interim")).body, "real");
}

TEST_F(TlsClient, ReadingErrorIsPrintedAndRaised) {
  // The head alone is enough to fail, so no body follows it.
  server.route("/gz", rawAnswer("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"));
  test::ConsoleCapture console;
  try {
    doHTTPSreq(get(server.baseUri() + "/gz"));
    FAIL() << "no failure";
  } catch (const TavixException& e) {
    EXPECT_EQ(e.kind(), TavixException::Kind::InternalError);
    EXPECT_EQ(e.message(), "doHTTPSreq[ErrorParse \"switchResponse Unknown Transfer-Encoding\"]");
  }
  // The same error text is both printed, after a `doHTTPSreq: ` prefix, and raised, in brackets.
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"doHTTPSreq: ErrorParse \"switchResponse Unknown Transfer-Encoding\""});
}

TEST_F(TlsClient, AnswerWithoutLengthCannotBeReadOverTls) {
  // With neither a length nor chunks, only the end of the connection marks the end of the body.
  FakeResponse closing = FakeResponse::html("to the end");
  closing.framing = FakeResponse::Framing::CloseDelimited;
  server.route("/closing", closing);
  test::ConsoleCapture console;
  try {
    doHTTPSreq(get(server.baseUri() + "/closing"));
    FAIL() << "no failure";
  } catch (const TavixException& e) {
    EXPECT_EQ(e.kind(), TavixException::Kind::InternalError);
    EXPECT_EQ(e.message(), "SslConn:connGetContents should not be called");
  }
  // Only the warning is printed: this failure is an exception from the connection itself, not a
  // reading error returned as a value, so no `doHTTPSreq:` line follows.
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING! No content-length header!"});
}

TEST_F(TlsClient, ConnectionOperationsLinesBlocksAndTheEndOfTheSession) {
  // Thirteen bytes: a line ended by CRLF, one ended by a bare LF, and four bytes with no line end.
  server.route("/raw", rawAnswer("abc\r\ndef\nghij"));
  auto conn = connectTls("localhost", server.port());
  conn->connPut("GET /raw HTTP/1.1\r\n");
  conn->connPut("Host: " + authority() + "\r\n\r\n");
  conn->connFlush();
  EXPECT_EQ(conn->connGetLine(), "abc\r\n");
  // A block of zero bytes is empty and consumes nothing: the next line is still whole.
  EXPECT_EQ(conn->connGetBlock(0), "");
  EXPECT_EQ(conn->connGetLine(), "def\n");
  EXPECT_EQ(conn->connGetBlock(2), "gh");
  // The server has ended the session: a block that cannot be completed fails, and what was there
  // stays unread for the next operation.
  EXPECT_THROW(conn->connGetBlock(5), TlsError);
  EXPECT_EQ(conn->connGetBlock(2), "ij");
  // Reading to the end is refused on a TLS connection even with nothing left to read.
  EXPECT_THROW(conn->connGetContents(), TavixException);
}

// ---------------------------------------------------------------------------------------------
// Refused servers

TEST(TlsClientRefuses, ACertificateForAnotherHost) {
  // The CA is trusted below, so the host name is the only thing left to refuse.
  TestCa ca("elsewhere.invalid");
  TlsOptions options;
  options.hostName = "elsewhere.invalid";
  TlsTestServer server(ca, options);
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  try {
    doHTTPreq(get("https://localhost:" + std::to_string(server.port()) + "/").second);
    FAIL() << "handshake accepted";
  } catch (const TlsError& e) {
    EXPECT_NE(std::string(e.what()).find("hostname mismatch"), std::string::npos) << e.what();
  }
  // The refusal comes during the handshake, before any request is sent.
  EXPECT_TRUE(server.requests().empty());
}

// A server reached by its address must hold a certificate for that address: one of the trusted CA for
// other names and addresses is refused.
TEST(TlsClientRefuses, ACertificateForAnotherAddress) {
  TestCa ca("localhost", "127.0.0.2");
  TlsTestServer server(ca);
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  try {
    doHTTPreq(get("https://127.0.0.1:" + std::to_string(server.port()) + "/").second);
    FAIL() << "handshake accepted";
  } catch (const TlsError& e) {
    EXPECT_NE(std::string(e.what()).find("IP address mismatch"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(TlsClientRefuses, AnUnknownCa) {
  TestCa ca("localhost");
  // Both CAs are made for the same host name, so only the issuer can cause the refusal.
  TestCa other("localhost");
  TlsTestServer server(ca);
  test::ScopedEnv trust("SSL_CERT_FILE", other.caFile());
  try {
    doHTTPreq(get(server.baseUri() + "/").second);
    FAIL() << "handshake accepted";
  } catch (const TlsError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(TlsClientRefuses, ServersOfferingOnlyTls10Or11) {
  TestCa ca("localhost");
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    TlsOptions options;
    // Equal limits pin the server to one version, leaving no newer one to agree on.
    options.minVersion = version;
    options.maxVersion = version;
    TlsTestServer server(ca, options);
    try {
      doHTTPreq(get(server.baseUri() + "/").second);
      // Unlike FAIL, this does not leave the test, so the second version is still tried.
      ADD_FAILURE() << "handshake accepted with version " << version;
    } catch (const TlsError& e) {
      EXPECT_NE(std::string(e.what()).find("protocol version"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(TlsClientRefuses, AnUnreachableHostIsRaisedUnchanged) {
  test::ConsoleCapture console;
  // The TCP connection fails before TLS begins. The system error passes through doHTTPSreq without
  // being printed or turned into a TavixException, unlike a reading error.
  EXPECT_THROW(doHTTPSreq(get("https://127.0.0.1:1/")), std::system_error);
  EXPECT_TRUE(console.lines().empty());
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
