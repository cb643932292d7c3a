/*
 * Makes a certificate authority in memory and serves HTTPS with a certificate it signed. TestCa
 * creates both keys and certificates and writes the CA's PEM file for clients. TlsTransport loads
 * the server pair into one SSL_CTX and turns an accepted socket into a TlsStream once the
 * handshake is done, counting new and resumed sessions. TlsTestServer gives that transport to the
 * HTTP server and keeps a reference for reading the counts. Set-up errors throw through fail(),
 * while errors on a connection come back as null, zero or false.
 */
#include "support/tls_test_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/test_server_transport.hpp"

namespace tavix::test {

namespace {

// The program ends with _Exit, so OpenSSL's clean-up at exit never runs beside its detached threads
// (the closer of the connections made ahead reads a TLS connection the moment its server ends it).
// A test program ends through exit(): the clean-up is left out there too, or it would free what such
// a thread is using. Asked for before anything else initialises OpenSSL.
[[maybe_unused]] const bool kNoOpenSslCleanUpAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Appends the oldest entry of this thread's OpenSSL error queue, if there is one, then empties the
// queue so that leftovers are not blamed on a later call.
[[noreturn]] void fail(const std::string& what) {
  std::string text = "test TLS: " + what;
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw std::runtime_error(text);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The key identifier extensions are computed from the certificates in this context, so the
  // subject's public key must be set before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail(std::string("extension ") + value);
  // X509_add_ext stores a copy, so the extension is freed here whether or not the call succeeded;
  // -1 appends it at the end.
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) fail("add extension");
}

// A certificate for `key`, signed by `issuerKey`; issuer == nullptr makes it self-signed.
X509* newCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                     const std::vector<std::pair<int, std::string>>& extensions) {
  X509* cert = X509_new();
  if (cert == nullptr) fail("X509_new");
  // Frees the certificate when a later step throws; on success release() passes ownership to the
  // caller.
  std::unique_ptr<X509, void (*)(X509*)> guard(cert, X509_free);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("serial");
  serial[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) fail("serial");
  X509_NAME* name = X509_get_subject_name(cert);
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  // Without an issuer, the certificate's own subject becomes its issuer name.
  if (X509_set_version(cert, 2) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400) == nullptr || X509_set_pubkey(cert, key) != 1)
    fail("certificate fields");
  // Extensions go in before signing because the signature covers them. Their order matters for a
  // self-signed certificate: the authority key identifier is taken from the subject key identifier
  // already added to the same certificate.
  for (const auto& [nid, value] : extensions) addExtension(cert, issuer != nullptr ? issuer : cert, nid, value.c_str());
  if (X509_sign(cert, issuerKey, EVP_sha256()) == 0) fail("sign");
  return guard.release();
}

std::string toPem(X509* cert) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("PEM");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string must copy it before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Owns the SSL object but not the socket beneath it. The error queue is emptied around the calls
// so that one connection's errors do not linger on the thread.
class TlsStream : public detail::Stream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  ~TlsStream() override { SSL_free(ssl_); }
  std::size_t read(char* buffer, std::size_t size) override {
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buffer, size, &n) == 1) return n;
    // A peer's orderly close lands here as well as a real error, and finish() then sends no close
    // notification.
    failed_ = true;
    ERR_clear_error();
    return 0;
  }
  bool writeAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1) {
        failed_ = true;
        ERR_clear_error();
        return false;
      }
      bytes.remove_prefix(n);
    }
    return true;
  }
  void finish() override {
    // A close-delimited answer needs the close notification: a client must tell a complete
    // answer from a cut connection.
    if (!failed_) SSL_shutdown(ssl_);
    ERR_clear_error();
  }

 private:
  SSL* ssl_;
  bool failed_ = false;
};

}  // namespace

class TlsTransport : public detail::Transport {
 public:
  TlsTransport(const TestCa& ca, const TlsOptions& options) : ctx_(SSL_CTX_new(TLS_server_method())) {
    if (ctx_ == nullptr) fail("SSL_CTX_new");
    if (SSL_CTX_set_min_proto_version(ctx_, options.minVersion) != 1 ||
        SSL_CTX_set_max_proto_version(ctx_, options.maxVersion) != 1) {
      // A constructor that throws does not run its class's destructor, so the context is freed by
      // hand before each fail() that follows its creation.
      SSL_CTX_free(ctx_);
      fail("protocol versions");
    }
    // Zero means no explicit bound and must not be compared as a version. The defaults, TLS 1.2
    // and 0, leave this false; a minimum of TLS 1.1 makes it true.
    const bool old = (options.minVersion != 0 && options.minVersion < TLS1_2_VERSION) ||
                     (options.maxVersion != 0 && options.maxVersion < TLS1_2_VERSION);
    if (old) {
      // The default security level refuses TLS 1.0/1.1 and their SHA-1 signatures.
      SSL_CTX_set_security_level(ctx_, 0);
      if (SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0") != 1) {
        SSL_CTX_free(ctx_);
        fail("cipher list");
      }
    }
    // The context takes its own references to the certificate and key, so TestCa keeps ownership
    // of its copies. The last check confirms that the two belong together.
    if (SSL_CTX_use_certificate(ctx_, ca.serverCertificate()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, ca.serverKey()) != 1 || SSL_CTX_check_private_key(ctx_) != 1) {
      SSL_CTX_free(ctx_);
      fail("server certificate");
    }
  }
  ~TlsTransport() override { SSL_CTX_free(ctx_); }

  std::unique_ptr<detail::Stream> open(int fd) override {
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) return nullptr;
    // The stream owns ssl from here on, so a failed handshake frees it on return. The descriptor
    // stays open for the caller.
    auto stream = std::make_unique<TlsStream>(ssl);
    // An answer longer than a TLS record goes out in several writes; the last, short one would wait for the
    // client's delayed acknowledgement of the first (40 ms on Linux) unless sent at once, as web servers do.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ERR_clear_error();
    const bool ok = SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
    ERR_clear_error();
    if (!ok) return nullptr;
    // Reached only after a completed handshake, so refused clients appear in neither count.
    ++(SSL_session_reused(ssl) == 1 ? resumed_ : full_);
    return stream;
  }

  std::size_t full() const { return full_.load(); }
  std::size_t resumed() const { return resumed_.load(); }

 private:
  SSL_CTX* ctx_;
  std::atomic<std::size_t> full_{0};
  std::atomic<std::size_t> resumed_{0};
};

TestCa::TestCa(std::string hostName, std::string ipAddress)
    : hostName_(std::move(hostName)), ipAddress_(std::move(ipAddress)) {
  caKey_.reset(newKey());
  serverKey_.reset(newKey());
  // The null issuer makes this certificate self-signed, so the same key is both its subject key
  // and its signing key.
  caCert_.reset(newCertificate(caKey_.get(), "tavix test CA", nullptr, caKey_.get(),
                               {{NID_basic_constraints, "critical,CA:TRUE"},
                                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                {NID_subject_key_identifier, "hash"},
                                {NID_authority_key_identifier, "keyid:always"}}));
  serverCert_.reset(newCertificate(serverKey_.get(), hostName_, caCert_.get(), caKey_.get(),
                                   {{NID_basic_constraints, "critical,CA:FALSE"},
                                    {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                    {NID_ext_key_usage, "serverAuth"},
                                    {NID_subject_alt_name, "DNS:" + hostName_ + ",IP:" + ipAddress_},
                                    {NID_subject_key_identifier, "hash"},
                                    {NID_authority_key_identifier, "keyid:always"}}));
  caPem_ = toPem(caCert_.get());
  caFile_ = dir_.file("ca.pem");
  // The file lives in dir_ and disappears with this object, so TestCa must outlive any client that
  // still has to load it.
  writeFile(caFile_, caPem_);
}

TestCa::~TestCa() = default;

TlsTestServer::TlsTestServer(const TestCa& ca, TlsOptions options)
    : TlsTestServer(std::make_shared<TlsTransport>(ca, options), options) {}

// The base is initialised before the member, so it receives a copy of the pointer while the
// parameter is still intact; only then is the parameter moved into transport_.
TlsTestServer::TlsTestServer(std::shared_ptr<TlsTransport> transport, const TlsOptions& options)
    : HttpTestServer(transport, "https", options.hostName, "127.0.0.1", options.binding),
      transport_(std::move(transport)) {}

std::size_t TlsTestServer::fullHandshakes() const { return transport_->full(); }

std::size_t TlsTestServer::resumedHandshakes() const { return transport_->resumed(); }

}  // namespace tavix::test
