#include "tavix_server/connection.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/console.hpp"
#include "qel/http_lowlevel/message_reader.hpp"
#include "qel/util/util.hpp"
#include "tavix_server/response_builders.hpp"

namespace tavix::tavix_server {
namespace {

using qel::http_lowlevel::ConnError;
using qel::http_lowlevel::Request;
using qel::http_lowlevel::Response;

constexpr int kStatusError = 500;

Response shutdownPage(const Uri& uri, const GlobalRefStuff& global) {
  std::optional<FormFields> params = qel::util::uriParams(uri);
  if (params) {
    for (const auto& [name, value] : *params) {
      if (name != "secretkey") continue;
      if (value == global.shutdownSecretKey) {
        global.shutdownRequested.set(true);
        return make_html_response("<html><body><p style=\"color: green\">Closing.</p></body></html>", {});
      }
      break;  // only the first pair of that name counts
    }
  }
  return make_html_response("<html><body><p style=\"color: darkorange\">Denied.</p></body></html>", {});
}

Response errorPage(const std::exception_ptr& error) {
  return make_response(qel::http_lowlevel::ResponseCode::of(kStatusError), plain_text_headers(),
                       "Error:\n\n" + displayText(error));
}

// Queues the request for its worker and waits for the answer.
Response queueRequest(const Request& request, Uri uri, const ServerRunObjects& server) {
  const std::string serverText = server_text();
  std::optional<Uri> serverUri = Uri::tryParse(serverText);
  if (!serverUri || !serverUri->isAbsolute()) {
    // Every use of the server address would fail; the request fails as its handler would.
    return errorPage(
        std::make_exception_ptr(InternalError("the game server address is not an absolute URI: " + serverText)));
  }
  const std::string* cookieHeader = qel::http_lowlevel::findHeader(request.headers, "Cookie");
  std::optional<std::string> cookie = cookieHeader ? std::optional<std::string>(*cookieHeader) : std::nullopt;
  ServerSessionType session =
      get_server_session(cookie, serverText, server.sessions, server.logDbOpener, server.stateDbOpener);
  RefType ref = make_request_ref(request, cookie, uri, *serverUri, session, server.mainLogChannel,
                                 server.dropLogChannel, server.global);
  const bool chat = isChatRequest(uri);
  AnswerMailbox answer;
  RequestItem item{std::move(uri), request_form_fields(request.body), std::move(ref), answer};
  if (chat) {
    server.whenRequestChan.push(std::move(item));
  } else {
    server.seqRequestChan.submit(std::move(item));
  }
  try {
    std::shared_ptr<Response> response = answer.read();
    // This thread is the answer's only reader.
    return std::move(*response);
  } catch (...) {
    return errorPage(std::current_exception());
  }
}

}  // namespace

struct PageSequence::Impl {
  std::mutex mutex;
  std::condition_variable ready;  // the worker's wait for a queued item whose turn has come
  std::deque<RequestItem> waiting;
  bool running = false;
  Handler handle;
};

PageSequence::PageSequence() : impl_(std::make_shared<Impl>()) {}

void PageSequence::setHandler(Handler handle) const {
  std::lock_guard lock(impl_->mutex);
  impl_->handle = std::move(handle);
}

void PageSequence::submit(RequestItem item) const {
  Impl& s = *impl_;
  std::unique_lock lock(s.mutex);
  if (s.running || !s.waiting.empty()) {
    s.waiting.push_back(std::move(item));
    s.ready.notify_one();
    return;
  }
  s.running = true;
  const Handler& handle = s.handle;
  lock.unlock();
  handle(item);
  lock.lock();
  s.running = false;
  if (!s.waiting.empty()) s.ready.notify_one();
}

void PageSequence::serveQueued() const {
  Impl& s = *impl_;
  std::unique_lock lock(s.mutex);
  for (;;) {
    s.ready.wait(lock, [&] { return !s.running && !s.waiting.empty(); });
    RequestItem item = std::move(s.waiting.front());
    s.waiting.pop_front();
    s.running = true;
    lock.unlock();
    s.handle(item);
    lock.lock();
    s.running = false;
  }
}

Headers plain_text_headers() { return {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}}; }

Uri reduce_request_target(const Uri& uri) {
  // The path of "http:http://h/x" is "http://h/x": taken alone it would be read as that URI.
  std::string text = uri.isAbsolute() ? uri.pathAndQuery() : uri.text();
  if (!text.starts_with('/')) text.insert(0, 1, '/');
  return Uri::parse(text);
}

Uri normalise_request_uri(const Uri& uri) {
  std::string_view text = uri.text();
  std::size_t start = 0;
  while (text.size() - start >= 2 && text[start] == '/' && text[start + 1] == '/') ++start;
  return Uri::parse(text.substr(start));
}

std::optional<FormFields> request_form_fields(const std::string& body) {
  if (body.empty()) return std::nullopt;
  return qel::util::decodeFormData(body);
}

namespace {

// The answer to a browser request that could not be read.
Response unreadableRequest(const ConnError& error) {
  const std::string printed = qel::http_lowlevel::printConnError(error);
  if (error.kind == ConnError::Kind::Closed) {
    platform::consoleLine("INFO: browser closed request");
  } else {
    platform::consoleLine("WARNING: error receiving browser request: " + printed);
  }
  return make_ok_response("Error getting request from browser: " + printed, plain_text_headers());
}

}  // namespace

Response handle_connection(qel::http_lowlevel::HttpStream& stream, const ServerRunObjects& server) {
  auto received = qel::http_lowlevel::receiveHTTP(stream);
  if (const ConnError* error = std::get_if<ConnError>(&received)) return unreadableRequest(*error);
  Request& request = std::get<Request>(received);
  // Before anything else reads the URI: the proxy only ever talks to the configured game server.
  Uri page;
  try {
    request.uri = reduce_request_target(request.uri);
    page = normalise_request_uri(request.uri);
  } catch (const std::exception&) {
    // A host part whose remains are no path ("http://h//a:b/x", "//[::1]/x"): as unreadable as a
    // request line that does not parse, and answered so.
    return unreadableRequest(
        ConnError::parse("parseRequestHead", "Request command line parse failure: " + request.uri.text()));
  }
  const std::string& path = request.uri.path();
  if (path == "/tavix-shutdown") return shutdownPage(request.uri, server.global);
  if (path == "/tavix-test") return make_ok_response("Tavix is alive.", plain_text_headers());
  return queueRequest(request, page, server);
}

}  // namespace tavix::tavix_server
