// Requests to the game server above the wire: one request in the caller's thread with redirects and
// cookies (`singleRequest`), queued requests through the session worker with the status load behind
// them (`httpRequest`, `loadApiStatus`), and the challenge-response login. Uses the wire layer
// (qel/http_lowlevel) and the HTTP-log line of logging.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qel/util/uri.hpp"
#include "qel/util_types.hpp"

namespace tavix::qel::http {

// Redirects followed for one request, counting every hop of the chain; the next one fails.
inline constexpr int kMaxRedirectHops = 20;

// What every cookie value is replaced by in console lines.
inline constexpr std::string_view kCookieMask = "********";

// Who a single request speaks as: the Cookie header value (none when absent), the User-Agent, and
// the game server's base URI that relative URIs are resolved against.
struct ConnectionIdentity {
  std::optional<std::string> cookie;
  std::string userAgent;
  Uri server;
};

// ---------------------------------------------------------------------------------------------
// Single requests, in the caller's thread

// GET of an absolute URI without cookie; the body.
std::string simpleHttpGet(std::string_view userAgent, const Uri& uri);
// POST of the form fields (possibly none) to an absolute URI without cookie; the body.
std::string simpleHttpPost(std::string_view userAgent, const Uri& uri, const FormFields& fields);

// A URI reference received from the game server. Text that does not parse is reported on the
// console and tried once more with every blank replaced by "+".
std::optional<Uri> parseServerUri(std::string_view text);

// One request to the game server: POST with form fields, GET without; the URI resolved against the
// identity's server. With `noRedirects` false, 3xx answers are followed as GETs (at most
// kMaxRedirectHops), a Set-Cookie of a redirect becoming the next hop's whole cookie, and the
// returned headers start with the Set-Cookie headers of every redirect in order.
// A hop to another scheme, host or port than the game server's (reached by a redirect) is sent
// without cookie, and its Set-Cookie headers are neither taken as cookie nor returned.
Page singleRequest(const Uri& uri, const std::optional<FormFields>& fields, const ConnectionIdentity& identity,
                   bool noRedirects);
// One request over the program's own TLS client to port 443 of the resolved URI's host (as
// https://host/path, whatever the game server's scheme and port), never through the upstream proxy; no
// redirect is followed (the flag is ignored) and only the answer's Set-Cookie headers are returned.
Page singleRequestHttps(const Uri& uri, const std::optional<FormFields>& fields, const ConnectionIdentity& identity,
                        bool noRedirects);

// ---------------------------------------------------------------------------------------------
// Queued requests and the status load

// The two waiting actions of one queued request. Each may run any number of times in any thread;
// every run waits for the same outcome and fails with the request's failure.
struct QueuedRequest {
  FetchAction page;                          // the fetched page after redirects
  std::function<StatusMailbox()> statusBox;  // the status mailbox that belongs to the request
  // Runs the action once the reply to the request itself is in (a redirect's not awaited), right
  // after, in the thread that performed the request (the worker, or the waiter that sent it), or at
  // once when it already is; the action must not throw.
  std::function<void(std::function<void()>)> whenReplied;
  // The page action's page moved out instead of copied (a page may be megabytes), for the one holder
  // of the page action that runs it only this once: after it, the page action yields an empty body.
  FetchAction takePage;
};

// The two actions httpRequest returns, as the types they are: the page stage looks for them, to wait
// for the reply and the status load without a thread of its own waiting.
struct QueuedPageAction {
  FetchAction page;
  std::function<void(std::function<void()>)> whenReplied;  // as in QueuedRequest
  FetchAction takePage;                                    // as in QueuedRequest
  Page operator()() const { return page(); }
};
struct QueuedStatusAction {
  std::function<StatusMailbox()> statusBox;  // waits for the request's outcome
  StatusAnswer operator()() const { return statusBox().read(); }
};

// Queues the request on the context connection's worker and returns at once. With `refresh` a new
// status mailbox becomes the session's current one and /api.php is queued right behind the request
// to fill it; otherwise the request's mailbox is the session's current one. A reply thread
// ("HTTP:mv_val") writes the HTTP-log line and follows redirects: a relative Location through the
// worker again (with the same refresh), an absolute one with singleRequest.
QueuedRequest queueHttpRequest(const RefType& ref, const Uri& uri, const std::optional<FormFields>& fields,
                               bool refresh);

// queueHttpRequest in the form of the context's requestFunction: the status action waits for the
// request's status mailbox and yields its status object (or raises the load's failure).
std::pair<FetchAction, StatusAction> httpRequest(const RefType& ref, const Uri& uri,
                                                 const std::optional<FormFields>& fields, bool refresh);

// Said by a thread that, within the scope, waits for the next request it queues as soon as it has
// queued it. When the connection's worker is idle, that request is kept for its waiter, who sends it
// in its own thread instead of waking the worker and being woken by it; a request still unsent when
// the scope ends goes to the worker. Scopes nest; each applies to the first request queued in it.
// Nothing else on the connection may be waited for in between: the kept request holds the worker's
// queue until it is sent.
class WaitsAtOnce {
 public:
  WaitsAtOnce();
  ~WaitsAtOnce();
  WaitsAtOnce(const WaitsAtOnce&) = delete;
  WaitsAtOnce& operator=(const WaitsAtOnce&) = delete;

  // The scope of the calling thread whose request is still to be queued, or null; taking it uses it up.
  static WaitsAtOnce* take();
  // The queue and mark of a kept request, given back when the scope ends.
  void kept(const RequestQueue& queue, std::uint64_t mark);

 private:
  WaitsAtOnce* outer_;
  bool used_ = false;
  RequestQueue queue_ = RequestQueue::unset();
  std::uint64_t mark_ = 0;
};

// /api.php?what=status,inventory&for=tavix+<version>+by+Ostrik&format=json
Uri apiStatusUri();

// Loads /api.php through the worker and fills the mailbox with the status object or the failure
// (NotLoggedInException, InValhallaException, ApiPageException, UrlMismatchException, or the
// request's own). Records the outcome in the session first. Never fails.
void loadApiStatus(const RefType& ref, StatusMailbox mailbox);

// ---------------------------------------------------------------------------------------------
// Challenge-response login

// The session cookie a login answer gives: the values of its "Set-Cookie" headers, each cut before its
// first ";", joined with "; ". A later value for a cookie name already seen takes that name's place, as
// a browser keeps one value per name (a login that renews the session id sends it twice). Absent when
// there are none.
std::optional<std::string> cookieFromLogin(const Headers& answer);

// Fetches the front page, answers its challenge with md5Hex(passwordHash + ":" + challenge), posts
// the login form without following its answer, and returns the cookie its answer gives. Fails when the
// front page does not hold exactly one challenge field.
std::optional<std::string> loginWithChallenge(const std::pair<std::string, Uri>& userAgentAndServer,
                                              std::string_view loginName, std::string_view passwordHash);

// ---------------------------------------------------------------------------------------------
// Console forms

// A Cookie header text with every cookie value masked ("a=1; b=2" -> "a=********; b=********").
std::string maskCookie(std::string_view cookie);
// The headers with the cookie value of every Set-Cookie (not its attributes) and Cookie masked.
Headers maskCookieHeaders(Headers headers);

}  // namespace tavix::qel::http
