// The roads to a server over plain HTTP: the simple client (`libraryHttpRequest`), the session worker
// that performs one connection's queued requests one at a time (`deviDEVO`), and `httpDispatch`,
// which picks the simple client, the upstream proxy or the program's own TLS client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "qel/http_lowlevel/message.hpp"
#include "qel/util_types.hpp"

namespace tavix::qel::http_lowlevel {

// The worker's answer to one item. It is handed over whole: the item's one reader (the thread that
// queued it) owns it and may move the body out.
using ReplyMailbox = Mailbox<std::shared_ptr<HttpReply>>;

// What a worker's queue (`RequestQueue`) carries: the absolute URI, the request as built by
// buildRequest, the reply mailbox (filled exactly once, with the reply or the failure), and the
// request context, which the worker only carries along (shared with the request's other holders).
struct WorkerItem {
  Uri uri;
  Request request;
  ReplyMailbox reply;
  std::shared_ptr<const RefType> ref;
  // Run by whoever performed the item (the worker, or the waiter that took it) right after filling
  // `reply`, before the next item is taken (may be empty): the requester finishes a reply there that
  // nobody has begun to wait for, without a thread of its own. Must not throw.
  std::function<void()> afterReply;
};

// Where a request goes: host and port (the user information is parsed and never used).
struct Authority {
  std::string userInfo;
  std::string host;
  int port = 80;
};
// Parses "[userinfo@]host[:port]"; throws std::invalid_argument when it is not an authority.
Authority parseAuthority(const std::string& text, int defaultPort);

// The address a request is sent to: the upstream proxy of TAVIX_USE_PROXY_SERVER when set, otherwise
// the request's Host header or, without one, its URI's authority. Port 80 unless named.
Authority plainAddress(const Request& request);

// One request on the simple client: connect, send it with "Connection: close", read the answer,
// close. Reading errors are returned; failures to resolve, connect or send are raised.
ReadResult<Response> libraryHttpRequest(const Request& request);

// A new request queue whose worker thread ("HTTPlow:slowconnchan") performs its items one at a time
// (or lets a waiter perform its own, see performHereIfNext),
// for the whole run, on the road httpDispatch takes (an https URI without upstream proxy over TLS,
// never as plain HTTP). A reading error becomes NetworkError "deviDEVO error: [<error>]", any other
// failure is the reply as it is; the worker never stops.
RequestQueue deviDEVO();

// For a thread about to wait for `reply`: when its item is the next in the queue and nobody performs
// one, performs it here, as the worker would have, and returns true (the reply is then in).
bool performHereIfNext(const RequestQueue& queue, const ReplyMailbox& reply);

// One request in the caller's thread: through the upstream proxy when set, else over the program's
// own TLS client for an https URI, else the simple client. A reading error prints "doHTTPreq: " and
// the error, then raises InternalError "doHTTPreq[<error>]".
HttpReply httpDispatch(std::pair<Uri, Request> uriRequest);

// From now on, keeps connections made ahead (warm_connections.hpp) on the road that requests to the
// game server at `serverUri` take: the upstream proxy, the TLS client or the simple client.
void keepWarmFor(const Uri& serverUri);

}  // namespace tavix::qel::http_lowlevel
