#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging/logging.hpp"
#include "platform/console.hpp"
#include "qel/http/http.hpp"
#include "qel/http/internal.hpp"
#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/util/json.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/threads.hpp"
#include "qel/util/util.hpp"

namespace tavix::qel::http {

namespace hl = qel::http_lowlevel;

namespace {

// Written in the working directory with the last /api.php answer that was not a JSON object.
constexpr const char* kInvalidApiResultFile = "DEBUG-invalid-api-result.json";

// What a request's reply thread produces: the fetched page and the request's status mailbox.
struct Outcome {
  Page page;
  StatusMailbox statusBox;
};
// Not const: the one holder of a request's page action that runs it once takes the page out.
using OutcomeBox = Mailbox<std::shared_ptr<Outcome>>;

// The HTTP-log message: the URI as the caller gave it, then the form fields with secrets masked.
std::string logMessage(const Uri& uri, const std::optional<FormFields>& fields) {
  std::string message = util::showValue(uri);
  if (fields) message += " " + util::showValue(logging::maskSecretFields(*fields));
  return message;
}

// A request's turn to write its HTTP-log line. The requests of one chain (a request, the status load
// behind it, a redirect's next request) write theirs in the order the worker answers them, although
// each has its own reply thread: each waits for the turn of the one queued before it.
using Turn = Mailbox<bool>;

struct Queued {
  QueuedRequest actions;
  Turn logged;
};

struct Pending;
// Run right after a request's outcome is in, by whoever produced it.
using WhenDone = std::function<void(const Pending&)>;

// The context is shared by the request's holders, the status load and the redirects behind it. With
// `batch` (never for a refreshing request), the worker item is added to it instead of being queued.
Queued queueFrom(const std::shared_ptr<const RefType>& shared, const Uri& uri, const std::optional<FormFields>& fields,
                 bool refresh, int hop, std::optional<Turn> after, WhenDone whenDone = {},
                 std::vector<hl::WorkerItem>* batch = nullptr);

// What a request's reply steps work with. Nobody is set apart to wait for the worker's reply: the
// first to need the outcome (a caller of the page or status action) takes the reply steps on, and when
// nobody has by the time the reply is in, the worker takes them on itself. So a page crosses from the
// worker straight to the thread that waits for it.
struct Pending {
  std::shared_ptr<const RefType> ref;
  Uri uri;  // as the caller gave it, for the HTTP log
  std::optional<FormFields> fields;
  Uri absoluteUri;
  hl::ReplyMailbox replyBox;
  StatusMailbox statusBox;
  UtcTime t0;
  bool refresh = false;
  int hop = 0;
  std::optional<Turn> after;         // the turn of the request queued just before this one
  Turn logged;                       // this request's own turn, given when its line is written (or never will be)
  std::optional<Turn> statusLogged;  // the turn of the status load queued behind this request
  OutcomeBox outcome;
  std::atomic<bool> begun{false};  // someone has taken the reply steps on
  WhenDone whenDone;               // the status load behind a refreshing request, fed by this outcome
};

// True for the one caller that takes the reply steps on.
bool begin(Pending& p) { return !p.begun.exchange(true, std::memory_order_acq_rel); }

// Gives the turn on every way out of the logging step.
struct TurnGiver {
  const Turn& turn;
  ~TurnGiver() { turn.tryPut(true); }
};

// The outcome of a 3xx answer.
std::shared_ptr<Outcome> followRedirect(const Pending& p, hl::HttpReply& reply) {
  const ConnectionType& conn = refConnection(*p.ref);
  const std::string* location = hl::findHeader(reply.headers, "Location");
  if (location == nullptr) throw detail::noLocationError();
  Headers hopHeaders;
  for (const auto& header : reply.headers)
    if (header.first == "Location" || header.first == "Set-Cookie") hopHeaders.push_back(header);
  detail::checkRedirectHops(p.hop);

  const ConnectionIdentity identity{conn.connCookie, conn.connUserAgent, conn.connServerUri};
  if (auto absolute = Uri::tryParse(*location); absolute && absolute->isAbsolute()) {
    platform::consoleLine("DEBUG ==> remote redirected " + util::showValue(reply.uri) + " => " +
                          util::showValue(*absolute));
    Page page = detail::singleRequestFrom(*absolute, std::nullopt, identity, false, p.hop + 1);
    return std::make_shared<Outcome>(Outcome{std::move(page), p.statusBox});
  }
  const Uri target = detail::relativeTarget(*location);
  // A reference that leaves the game server ("//elsewhere/...") is not sent through the worker,
  // which would carry the session cookie along.
  if (!detail::sameOrigin(target.resolvedAgainst(conn.connServerUri), conn.connServerUri)) {
    Page page = detail::singleRequestFrom(target, std::nullopt, identity, false, p.hop + 1);
    return std::make_shared<Outcome>(Outcome{std::move(page), p.statusBox});
  }
  WaitsAtOnce waiting;
  Queued next = queueFrom(p.ref, target, std::nullopt, p.refresh, p.hop + 1, p.statusLogged);
  Page page = next.actions.takePage();
  StatusMailbox nextBox = next.actions.statusBox();
  hopHeaders.insert(hopHeaders.end(), std::make_move_iterator(page.headers.begin()),
                    std::make_move_iterator(page.headers.end()));
  page.headers = std::move(hopHeaders);
  return std::make_shared<Outcome>(Outcome{std::move(page), std::move(nextBox)});
}

// The reply thread's steps; any failure becomes the outcome.
void awaitReply(const Pending& p) {
  try {
    std::shared_ptr<hl::HttpReply> reply;
    {
      TurnGiver giver{p.logged};
      // When the worker has not taken this request yet and is idle, this thread sends it itself rather
      // than waking the worker and being woken by it.
      hl::performHereIfNext(refConnection(*p.ref).connRequestChan, p.replyBox);
      try {
        reply = p.replyBox.read();
      } catch (...) {
        // The worker answered with a failure.
        throw HttpRequestException(p.absoluteUri, std::current_exception());
      }
      if (p.after) p.after->read();
      const ConnectionType& conn = refConnection(*p.ref);
      const UtcTime t1 = logging::currentUtcTime();
      const UtcTime tp = conn.connLastRequestEnd.modify([&](UtcTime& last) { return std::exchange(last, t1); });
      logging::log_http_request(*p.ref, logMessage(p.uri, p.fields), std::max(p.t0, tp), t1);
    }
    if (reply->code.digits[0] != 3) {
      p.outcome.tryPut(std::make_shared<Outcome>(
          Outcome{Page{std::move(reply->body), std::move(reply->uri), std::move(reply->headers)}, p.statusBox}));
      return;
    }
    p.outcome.tryPut(followRedirect(p, *reply));
  } catch (...) {
    // Whatever the failure, waiting callers must get an outcome.
    p.outcome.tryFail(std::current_exception());
  }
}

// The reply steps, then what waits for this outcome.
void finishReply(const Pending& p) {
  awaitReply(p);
  if (p.whenDone) p.whenDone(p);
}

// The worker's part once the reply is in: the reply steps, unless someone has taken them on. A
// redirect goes on elsewhere: its next request is queued on this same worker, which must not wait for it.
void finishOnWorker(const std::shared_ptr<Pending>& p) {
  if (!begin(*p)) return;
  bool redirect = false;
  try {
    redirect = p->replyBox.read()->code.digits[0] == 3;
  } catch (...) {
    // A failed request: its reply steps only record the failure.
  }
  if (!redirect) {
    finishReply(*p);
    return;
  }
  try {
    util::forkLabelled("HTTP:mv_val", [p] { finishReply(*p); });
  } catch (...) {
    // No thread for the redirect: the request fails, and the requests chained behind it go on.
    p->logged.tryPut(true);
    p->outcome.tryFail(std::current_exception());
    if (p->whenDone) p->whenDone(*p);
  }
}

// The /api.php request of a status load is queued here, in the caller's thread, so that it is
// behind the request that asked for the refresh; the waiting happens elsewhere.
void finishApiStatusLoad(const RefType& ref, const FetchAction& apiPage, const StatusMailbox& mailbox) {
  StatusOutcome outcome;
  try {
    Page page = apiPage();
    const std::string& path = page.uri.path();
    if (path == "/afterlife.php") throw InValhallaException();
    if (path == "/api.php") {
      std::string error;
      try {
        Json answer = util::parseJson(page.body);
        if (answer.is_object()) {
          outcome.status = std::make_shared<const Json>(std::move(answer));
        } else {
          error = "the answer is not a JSON object";
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!error.empty()) {
        std::ofstream(kInvalidApiResultFile, std::ios::binary | std::ios::trunc) << page.body;
        throw ApiPageException(error);
      }
    } else if (path == "/login.php" || path == "/maint.php") {
      throw NotLoggedInException();
    } else {
      platform::consoleLine("WARNING: got uri: " + util::showValue(page.uri) + " when raw-getting API");
      throw UrlMismatchException("/api.php", page.uri);
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  const SessionDataType& session = refSessionData(ref);
  session.lastApiStatusResult.set(outcome);
  if (!outcome.error) session.lastApiStatus.set(outcome.status);
  // A mailbox whose own load already filled it keeps that outcome; this fill is dropped.
  if (outcome.error) {
    mailbox.tryFail(outcome.error);
  } else {
    mailbox.tryPut(std::move(outcome.status));
  }
}

// Onto the worker's queue; kept for the waiter when the calling thread said it waits at once.
void pushItems(const RequestQueue& queue, std::vector<hl::WorkerItem> items) {
  if (WaitsAtOnce* scope = WaitsAtOnce::take()) {
    scope->kept(queue, queue.pushKept(std::move(items)));
  } else {
    queue.pushAll(std::move(items));
  }
}

Queued queueFrom(const std::shared_ptr<const RefType>& shared, const Uri& uri, const std::optional<FormFields>& fields,
                 bool refresh, int hop, std::optional<Turn> after, WhenDone whenDone,
                 std::vector<hl::WorkerItem>* batch) {
  const RefType& ref = *shared;
  const ConnectionType& conn = refConnection(ref);
  const SessionDataType& session = refSessionData(ref);
  if (!conn.connRequestChan.isSet()) throw InternalError("no request queue for this connection");
  const Uri resolved = uri.resolvedAgainst(conn.connServerUri);
  // The worker sends the session's cookie with every request: it talks to the game server only.
  // Checked before anything changes, so a refused request leaves the session's status as it was.
  if (!detail::sameOrigin(resolved, conn.connServerUri))
    throw InternalError("not sent, not on the game server: " + resolved.text());

  auto p = std::make_shared<Pending>();
  p->ref = shared;
  p->uri = uri;
  p->fields = fields;
  p->refresh = refresh;
  p->hop = hop;
  p->after = std::move(after);
  p->whenDone = std::move(whenDone);
  if (refresh) {
    session.apiStatusBoxRef.set(p->statusBox);
  } else {
    p->statusBox = session.apiStatusBoxRef.get();
  }
  p->t0 = logging::currentUtcTime();
  auto [absoluteUri, request] =
      hl::buildRequest(conn.connUserAgent, conn.connCookie, resolved, fields, true);
  p->absoluteUri = absoluteUri;
  hl::WorkerItem item{std::move(absoluteUri), std::move(request), p->replyBox, shared, [p] { finishOnWorker(p); }};

  if (batch != nullptr) {
    batch->push_back(std::move(item));  // a status load, queued by the request it follows
  } else {
    std::vector<hl::WorkerItem> items;
    items.push_back(std::move(item));
    if (refresh) {
      // The status load behind the request: decoded and put into the request's status mailbox as soon
      // as its /api.php answer is in, by whoever finished that answer. Both items go on the queue
      // together, the request's first: one wake of the worker, which does not then wait for the second.
      Queued api = queueFrom(
          shared, apiStatusUri(), std::nullopt, false, 0, p->logged,
          [statusBox = p->statusBox](const Pending& load) {
            finishApiStatusLoad(*load.ref, [&load] { return load.outcome.read()->page; }, statusBox);
          },
          &items);
      p->statusLogged = api.logged;
    }
    pushItems(conn.connRequestChan, std::move(items));
  }

  const Turn logged = p->logged;
  auto outcome = [p] {
    if (begin(*p)) finishReply(*p);
    return p->outcome.read();
  };
  return Queued{QueuedRequest{[outcome] { return outcome()->page; }, [outcome] { return outcome()->statusBox; },
                              [replyBox = p->replyBox](std::function<void()> action) {
                                replyBox.whenFilled(std::move(action));
                              },
                              [outcome] { return std::move(outcome()->page); }},
                logged};
}

thread_local WaitsAtOnce* currentScope = nullptr;

}  // namespace

WaitsAtOnce::WaitsAtOnce() : outer_(currentScope) { currentScope = this; }

WaitsAtOnce::~WaitsAtOnce() {
  currentScope = outer_;
  if (mark_ != 0) queue_.release(mark_);
}

WaitsAtOnce* WaitsAtOnce::take() {
  WaitsAtOnce* scope = currentScope;
  if (scope == nullptr || scope->used_) return nullptr;
  scope->used_ = true;
  return scope;
}

void WaitsAtOnce::kept(const RequestQueue& queue, std::uint64_t mark) {
  queue_ = queue;
  mark_ = mark;
}

QueuedRequest queueHttpRequest(const RefType& ref, const Uri& uri, const std::optional<FormFields>& fields,
                               bool refresh) {
  return queueFrom(std::make_shared<const RefType>(ref), uri, fields, refresh, 0, std::nullopt).actions;
}

std::pair<FetchAction, StatusAction> httpRequest(const RefType& ref, const Uri& uri,
                                                 const std::optional<FormFields>& fields, bool refresh) {
  QueuedRequest queued = queueFrom(std::make_shared<const RefType>(ref), uri, fields, refresh, 0, std::nullopt).actions;
  return {QueuedPageAction{std::move(queued.page), std::move(queued.whenReplied), std::move(queued.takePage)},
          QueuedStatusAction{std::move(queued.statusBox)}};
}

Uri apiStatusUri() {
  // Parsed once: every page's status load asks for it.
  static const Uri uri = util::mkUri("/api.php?what=status,inventory&for=tavix+" + std::string(util::versionString) +
                                     "+by+Ostrik&format=json");
  return uri;
}

void loadApiStatus(const RefType& ref, StatusMailbox mailbox) {
  try {
    WaitsAtOnce waiting;
    finishApiStatusLoad(
        ref, queueFrom(std::make_shared<const RefType>(ref), apiStatusUri(), std::nullopt, false, 0, std::nullopt).actions.page,
        mailbox);
  } catch (const std::exception&) {
    // Queuing itself failed; that is this load's outcome like any other failure.
    StatusOutcome outcome{std::current_exception(), nullptr};
    refSessionData(ref).lastApiStatusResult.set(outcome);
    mailbox.tryFail(outcome.error);
  }
}

}  // namespace tavix::qel::http
