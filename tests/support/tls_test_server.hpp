// A TLS test server: the fake game server's routing and recording over TLS, with a certificate from
// a CA made at test time. Clients trust the CA through SSL_CERT_FILE (set it to caFile()), the same
// road the product's own trust store lookup takes.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"

namespace tavix::test {

// A CA (EC P-256, self-signed) and a server certificate it signed, with subjectAltName
// DNS:<hostName> and IP:<ipAddress>. Valid from an hour ago for two days.
class TestCa {
 public:
  explicit TestCa(std::string hostName = "localhost", std::string ipAddress = "127.0.0.1");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& caFile() const { return caFile_; }  // PEM file of the CA certificate
  const std::string& caPem() const { return caPem_; }
  const std::string& hostName() const { return hostName_; }
  X509* serverCertificate() const { return serverCert_.get(); }
  EVP_PKEY* serverKey() const { return serverKey_.get(); }

 private:
  struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
  };
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::string hostName_, ipAddress_;
  TempDir dir_;
  std::unique_ptr<EVP_PKEY, KeyFree> caKey_, serverKey_;
  std::unique_ptr<X509, X509Free> caCert_, serverCert_;
  std::string caFile_, caPem_;
};

struct TlsOptions {
  int minVersion = TLS1_2_VERSION;
  int maxVersion = 0;  // 0: the highest the library knows
  std::string hostName = "localhost";
  std::optional<LoopbackBinding> binding = std::nullopt;  // where it listens; absent: an ephemeral port of 127.0.0.1
};

// baseUri() is "https://<hostName>:<port>". A server whose versions include TLS 1.0 or 1.1 runs at
// security level 0 so that it really offers them.
class TlsTransport;
class TlsTestServer : public HttpTestServer {
 public:
  explicit TlsTestServer(const TestCa& ca, TlsOptions options = {});

  // Handshakes that completed, counted apart: with a new session, and resuming an earlier one.
  std::size_t fullHandshakes() const;
  std::size_t resumedHandshakes() const;

 private:
  TlsTestServer(std::shared_ptr<TlsTransport> transport, const TlsOptions& options);
  std::shared_ptr<TlsTransport> transport_;
};

}  // namespace tavix::test
