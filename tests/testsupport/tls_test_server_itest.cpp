/*
 * Runs the TLS test server against an OpenSSL client over loopback and checks the handshake's
 * outcome, the exact answer bytes and what the server recorded. The client does its whole
 * handshake while it is constructed, so a test looks at connected() first, then sends, then reads
 * to the end. Trust passes through the environment: the ScopedEnv has to be in place before the
 * client is built, because the constructor loads the verify paths. Requests carry "Connection:
 * close", since reading goes on until the connection ends or a read fails.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <memory>

#include "support/temp_dir.hpp"
#include "support/tls_test_server.hpp"
#include "testsupport/raw_client.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

struct ClientOptions {
  std::string verifyHost = "localhost";  // "" verifies the address 127.0.0.1 instead
  int minVersion = TLS1_2_VERSION;
  // 0 sets no upper bound: OpenSSL then goes up to the highest version it supports.
  int maxVersion = 0;
};

// An OpenSSL client that trusts what SSL_CERT_FILE names (as the product does) and verifies the peer.
class TlsClient {
 public:
  TlsClient(int port, const ClientOptions& options) : tcp_(port), ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free) {
    SSL_CTX_set_min_proto_version(ctx_.get(), options.minVersion);
    SSL_CTX_set_max_proto_version(ctx_.get(), options.maxVersion);
    // Recent OpenSSL refuses TLS 1.0 and 1.1 above security level 0, so without this the old
    // client could not finish its handshake.
    if (options.minVersion < TLS1_2_VERSION) {
      SSL_CTX_set_security_level(ctx_.get(), 0);
      SSL_CTX_set_cipher_list(ctx_.get(), "DEFAULT:@SECLEVEL=0");
    }
    // With SSL_VERIFY_PEER a failed check of the chain or the name aborts the handshake, so both
    // show up as connected() being false.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx_.get());
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), tcp_.fd());
    if (!options.verifyHost.empty()) {
      SSL_set_tlsext_host_name(ssl_.get(), options.verifyHost.c_str());
      SSL_set1_host(ssl_.get(), options.verifyHost.c_str());
    } else {
      // The address is matched against the certificate's IP entries, and no server name is sent.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), "127.0.0.1");
    }
    // The error queue belongs to the thread and ERR_get_error takes its oldest entry, so a
    // leftover would be reported as this handshake's error.
    ERR_clear_error();
    connected_ = SSL_connect(ssl_.get()) == 1;
    if (!connected_) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      error_ = buf;
    }
    ERR_clear_error();
  }

  bool connected() const { return connected_; }
  const std::string& error() const { return error_; }
  int version() const { return SSL_version(ssl_.get()); }

  void send(const std::string& bytes) {
    std::size_t n = 0;
    // ASSERT_EQ needs a void function and leaves only send() on failure; the calling test goes on.
    ASSERT_EQ(SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n), 1);
  }

  // Everything until the server's close notification; cleanClose tells whether it came.
  std::string readAll(bool& cleanClose) {
    std::string out;
    char buf[16384];
    std::size_t n = 0;
    while (SSL_read_ex(ssl_.get(), buf, sizeof buf, &n) == 1) out.append(buf, n);
    // 0 is what the failed SSL_read_ex returned. A close notification gives SSL_ERROR_ZERO_RETURN;
    // a bare end of the TCP stream or a read timeout gives another code.
    cleanClose = SSL_get_error(ssl_.get(), 0) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    return out;
  }

 private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  // Declared first so that it connects before the handshake and is destroyed last: the SSL object
  // is freed while the socket is still open. SSL_set_fd does not take ownership, so RawClient
  // alone closes it.
  RawClient tcp_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool connected_ = false;
  std::string error_;
};

TEST(TlsTestServer, ServesHttpsToAClientThatTrustsTheTestCa) {
  TestCa ca;
  ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  TlsTestServer server(ca);
  EXPECT_EQ(server.baseUri(), "https://localhost:" + std::to_string(server.port()));
  server.route("/login.php", FakeResponse::html("welcome"));
  FakeResponse closeDelimited = FakeResponse::html("to the end");
  closeDelimited.framing = FakeResponse::Framing::CloseDelimited;
  server.route("/stream", closeDelimited);

  struct Case {
    std::string path, expected;
  };
  const Case cases[] = {
      {"/login.php", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 7\r\n\r\nwelcome"},
      {"/stream", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nto the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TlsClient client(server.port(), {});
    ASSERT_TRUE(client.connected()) << client.error();
    EXPECT_GE(client.version(), TLS1_2_VERSION);
    const std::string request = "GET " + c.path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    client.send(request);
    bool cleanClose = false;
    EXPECT_EQ(client.readAll(cleanClose), c.expected);
    EXPECT_TRUE(cleanClose);  // a close-delimited answer must be told from a cut connection
    const auto recorded = server.requestsTo(c.path);
    // Stops the test before recorded[0] is read from an empty list.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].raw, request);
  }
}

TEST(TlsTestServer, ClientVerificationDecidesOnTrustAndName) {
  TestCa ca;
  TlsTestServer server(ca);
  struct Case {
    const char* name;
    bool trusted;
    std::string verifyHost;
    bool connects;
  };
  const Case cases[] = {
      {"trusted, host name", true, "localhost", true},
      {"trusted, address", true, "", true},
      {"trusted, other name", true, "other.test", false},
      {"untrusted", false, "localhost", false},
  };
  TempDir empty;
  writeFile(empty.file("none.pem"), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv trust("SSL_CERT_FILE", c.trusted ? ca.caFile() : empty.file("none.pem"));
    // The default verify paths cover a directory as well as a file, so the untrusted case
    // redirects both.
    ScopedEnv noDir("SSL_CERT_DIR", c.trusted ? std::nullopt : std::optional<std::string>(empty.path()));
    TlsClient client(server.port(), {.verifyHost = c.verifyHost});
    EXPECT_EQ(client.connected(), c.connects) << client.error();
  }
}

TEST(TlsTestServer, OldVersionOnlyServerRefusesModernClientsAndServesOldOnes) {
  TestCa ca;
  ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    SCOPED_TRACE(version);
    TlsTestServer server(ca, {.minVersion = version, .maxVersion = version});
    server.route("/", FakeResponse::html("old"));

    // The default minimum of TLS 1.2 lies above the server's only version, so no common version
    // exists.
    TlsClient modern(server.port(), {});
    EXPECT_FALSE(modern.connected());
    EXPECT_NE(modern.error().find("protocol version"), std::string::npos) << modern.error();

    TlsClient old(server.port(), {.minVersion = version, .maxVersion = version});
    ASSERT_TRUE(old.connected()) << old.error();
    EXPECT_EQ(old.version(), version);
    old.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    bool cleanClose = false;
    const std::string answer = old.readAll(cleanClose);
    EXPECT_EQ(answer.substr(answer.size() - 3), "old");
    EXPECT_EQ(server.requests().size(), 1u);
    // The refused handshake counts as an accepted connection but brings no request: two
    // connections, one request.
    EXPECT_EQ(server.connectionsAccepted(), 2u);
  }
}

}  // namespace
}  // namespace tavix::test
