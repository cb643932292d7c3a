#include "qel/http_lowlevel/session_worker.hpp"

#include <exception>
#include <optional>
#include <stdexcept>

#include "platform/console.hpp"
#include "qel/http_lowlevel/message_reader.hpp"
#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/tcp.hpp"
#include "qel/http_lowlevel/tls_client.hpp"
#include "qel/http_lowlevel/warm_connections.hpp"
#include "qel/util/threads.hpp"
#include "qel/util/util.hpp"

namespace tavix::qel::http_lowlevel {

namespace {

constexpr const char* kProxyVariable = "TAVIX_USE_PROXY_SERVER";

// The simple client's connection: a plain socket whose reading errors are raised as
// ConnErrorException and returned by the client.
class PlainConn final : public ConnFunctionsBundle {
 public:
  explicit PlainConn(HttpStream& stream) : stream_(stream) {}

  std::string connGetBlock(std::size_t n) override { return value(stream_.readBlock(n)); }
  std::string connGetLine() override {
    std::string line = value(stream_.readLine());
    if (line.empty() || line.back() != '\n') throw ConnErrorException(ConnError::closed());
    return line;
  }
  void connPut(std::string_view text) override { pending_.append(text); }
  void connFlush() override {
    stream_.writeAll(pending_);
    pending_.clear();
  }
  std::string connGetContents() override { return value(stream_.readAll()); }

 private:
  static std::string value(ReadResult<std::string>&& r) {
    if (isError(r)) throw ConnErrorException(std::get<ConnError>(std::move(r)));
    return std::get<std::string>(std::move(r));
  }

  HttpStream& stream_;
  std::string pending_;
};

Authority addressFor(const Request& request, const std::optional<std::string>& proxy) {
  if (proxy) return parseAuthority(*proxy, 80);
  if (const std::string* host = findHeader(request.headers, "Host")) return parseAuthority(*host, 80);
  return parseAuthority(uriAuthority(request.uri), 80);
}

// Sends the request on the stream and reads its answer; a socket whose answer was read whole is closed
// later.
ReadResult<Response> exchangeOn(HttpStream& stream, const Request& request) {
  PlainConn conn(stream);
  try {
    conn.connPut(renderRequestHead(request));
    conn.connPut(request.body);
    conn.connFlush();
    auto response = detail::switchResponseWith(conn, true, true, readResponseHead(conn), request, false);
    if (!isError(response)) stream.closeLater();
    return response;
  } catch (const ConnErrorException& e) {
    return e.error();
  }
}

// One exchange on the stream (see exchangeUnlessClosedFirst).
std::optional<ReadResult<Response>> exchange(HttpStream& stream, const Request& request, bool resendable) {
  return exchangeUnlessClosedFirst(resendable, [&stream] { return stream.receivedAny(); },
                                   [&] { return exchangeOn(stream, request); });
}

ReadResult<Response> sendPlain(Request request, const std::optional<std::string>& proxy) {
  const Authority address = addressFor(request, proxy);
  normalizeRequest(request, true);
  const std::string peer = address.host + ":" + std::to_string(address.port);
  const WarmTarget target{WarmTarget::Road::plain, address.host, address.port};
  const AfterFetch refill(target);
  if (std::optional<WarmConnection> warm = warmConnections().take(target)) {
    HttpStream stream(std::move(warm->plain), peer);
    if (auto response = exchange(stream, request, request.method == RequestMethod::Kind::GET))
      return std::move(*response);
  }
  HttpStream stream(connectTcp(address.host, address.port), peer);
  return *exchange(stream, request, false);
}

// Whether a request for `uri` goes over the program's own TLS client: an https URI without upstream proxy.
bool overTls(const Uri& uri, const std::optional<std::string>& proxy) { return !proxy && uri.scheme() == "https"; }

// Through the upstream proxy when one is set; otherwise an https URI over the program's own TLS
// client (never as plain HTTP) and anything else on the simple client.
ReadResult<Response> sendByRoad(const Uri& uri, Request&& request) {
  const auto proxy = util::getEnvMaybe(kProxyVariable);
  if (overTls(uri, proxy)) return doHTTPreq(request);
  return sendPlain(std::move(request), proxy);
}

HttpReply replyOf(Uri uri, Response&& response) {
  return HttpReply{std::move(uri), std::move(response.body), headerPairs(std::move(response.headers)), response.code};
}

void performItem(WorkerItem& item) {
  try {
    auto result = sendByRoad(item.uri, std::move(item.request));
    if (isError(result)) {
      const std::string printed = printConnError(std::get<ConnError>(result));
      item.reply.tryFail(std::make_exception_ptr(NetworkError("deviDEVO error: [" + printed + "]")));
    } else {
      item.reply.tryPut(std::make_shared<HttpReply>(replyOf(item.uri, std::get<Response>(std::move(result)))));
    }
  } catch (...) {
    // Every failure is the item's reply; the worker goes on with the next item.
    item.reply.tryFail(std::current_exception());
  }
}

// An item taken from the queue, to the end: its reply, what runs after it, and the queue's next turn.
void performTaken(const RequestQueue& queue, WorkerItem& item) {
  performItem(item);
  if (item.afterReply) item.afterReply();
  queue.finished();
}

}  // namespace

Authority parseAuthority(const std::string& text, int defaultPort) {
  const Uri uri = Uri::parse("proxy://" + text + "/");
  if (!uri.hasAuthority() || uri.host().empty()) throw std::invalid_argument("not an authority: " + text);
  return Authority{uri.userInfo(), uri.host(), parsePort(uri.port(), defaultPort)};
}

Authority plainAddress(const Request& request) { return addressFor(request, util::getEnvMaybe(kProxyVariable)); }

ReadResult<Response> libraryHttpRequest(const Request& request) {
  return sendPlain(request, util::getEnvMaybe(kProxyVariable));
}

RequestQueue deviDEVO() {
  RequestQueue queue;
  util::forkLabelled("HTTPlow:slowconnchan", [queue] {
    for (;;) {
      WorkerItem item = queue.take();
      // The socket closes after the reply and what runs after it (the status decode), not before.
      CloseLater closes;
      performTaken(queue, item);
    }
  });
  return queue;
}

bool performHereIfNext(const RequestQueue& queue, const ReplyMailbox& reply) {
  std::optional<WorkerItem> item = queue.takeIfNext([&](const WorkerItem& next) { return next.reply.sameMailbox(reply); });
  if (!item) return false;
  performTaken(queue, *item);
  return true;
}

void keepWarmFor(const Uri& serverUri) {
  try {
    const auto proxy = util::getEnvMaybe(kProxyVariable);
    if (overTls(serverUri, proxy)) {
      const Authority address = parseAuthority(uriAuthority(serverUri), kHttpsPort);
      warmConnections().keep(WarmTarget{WarmTarget::Road::tls, address.host, address.port});
      return;
    }
    const Authority address = proxy ? parseAuthority(*proxy, 80) : parseAuthority(uriAuthority(serverUri), 80);
    warmConnections().keep(WarmTarget{WarmTarget::Road::plain, address.host, address.port});
  } catch (const std::exception&) {
    // An address that does not parse: the requests report it.
  }
}

HttpReply httpDispatch(std::pair<Uri, Request> uriRequest) {
  auto& [uri, request] = uriRequest;
  auto result = sendByRoad(uri, std::move(request));
  if (isError(result)) {
    const std::string printed = printConnError(std::get<ConnError>(result));
    platform::consoleLine("doHTTPreq: " + printed);
    throw InternalError("doHTTPreq[" + printed + "]");
  }
  return replyOf(std::move(uri), std::get<Response>(std::move(result)));
}

}  // namespace tavix::qel::http_lowlevel
