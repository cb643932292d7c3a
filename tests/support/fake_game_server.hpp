// A fake game server for tests: a real HTTP/1.1 server on 127.0.0.1 (ephemeral port) that answers by
// route and records every request it receives. Its HTTP code is its own, independent of the product's,
// so that it can judge what the product sends. One thread per connection; keep-alive as HTTP/1.1 says.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.hpp"

namespace tavix::test {

struct RecordedRequest {
  std::string raw;                                           // exact bytes of head + body as received
  std::string method, target;                                // target as sent: origin-form or absolute-form (proxy use)
  std::string path;                                          // path of the target without query (absolute-form reduced)
  std::string query;                                         // without "?", "" when none
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent (chunked trailers last)
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first
  // The value of the first cookie of that name in the Cookie header, as PHP reads it: a later value
  // of the same name is not seen.
  std::optional<std::string> cookie(std::string_view name) const;
  std::string body;                                                // decoded when the request body was chunked
};

struct FakeResponse {
  enum class Framing { ContentLength, Chunked, CloseDelimited };
  int status = 200;
  std::string reason = "OK";
  // Written in order. The only header added is the framing one (Content-Length or Transfer-Encoding:
  // chunked), and not when the headers already hold a header of that name.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::ContentLength;
  std::size_t chunkSize = 0;                                       // Chunked: 0 = one chunk
  std::optional<std::string> raw;                                  // when set: write exactly these bytes, then close
  static FakeResponse html(std::string body);                      // 200, text/html
  static FakeResponse json(std::string body);                      // 200, application/json
  static FakeResponse redirect(int status, std::string location);  // e.g. 302 + Location, empty body
};

namespace detail {
class Transport;  // what runs over each accepted socket: plain bytes or TLS
}

// A fixed port (443 for the login over TLS) of a loopback address other than 127.0.0.1, drawn at
// random, held for one test's server: a socket bound there without SO_REUSEADDR, so that nobody else
// binds that port of the address while it is held; an address where the port is taken is passed over
// for another draw. A test server given it listens on this socket. Copies share the socket.
class LoopbackBinding {
 public:
  explicit LoopbackBinding(int port);
  const std::string& address() const { return address_; }
  int port() const { return port_; }

 private:
  friend class HttpTestServer;
  std::string address_;
  int port_;
  std::shared_ptr<platform::Fd> socket_;
};

// Listening, connections, HTTP parsing, routing and recording, shared by FakeGameServer and
// TlsTestServer. The connection is closed after the answer when the request says "Connection: close",
// is HTTP/1.0 without keep-alive, or when the answer is close-delimited, raw, or says "Connection: close".
// A HEAD request gets the head only. A handler's exception becomes a 500 answer whose body is its text.
// A request that cannot be parsed gets a 400 answer, is not recorded, and the connection is closed.
class HttpTestServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  ~HttpTestServer();  // stops and joins everything; a handler still blocked is waited for
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const;
  std::string baseUri() const;  // "<scheme>://<host>:<port>"

  void route(std::string path, Handler handler);  // exact path match (query ignored); replaces
  void route(std::string path, FakeResponse fixed);
  void setFallback(Handler handler);              // default: 404
  std::vector<RecordedRequest> requests() const;  // all, in arrival order (recorded before the handler runs)
  std::vector<RecordedRequest> requestsTo(std::string_view path) const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds deadline) const;  // at least count
  void clearRequests();
  std::size_t connectionsAccepted() const;

 protected:
  // Listens on the binding's socket when given, else on an ephemeral port of `address` (IPv4).
  HttpTestServer(std::shared_ptr<detail::Transport> transport, std::string scheme, std::string hostName,
                 std::string address = "127.0.0.1", const std::optional<LoopbackBinding>& binding = {});

 private:
  struct Core;
  std::unique_ptr<Core> core_;
};

// Plain HTTP on an ephemeral port of `address`: baseUri() is "http://<address>:<port>".
class FakeGameServer : public HttpTestServer {
 public:
  explicit FakeGameServer(std::string address = "127.0.0.1");
};

}  // namespace tavix::test
