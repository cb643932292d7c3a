#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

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
using OutcomeBox = Mailbox<std::shared_ptr<const Outcome>>;

// The HTTP-log message: the URI as the caller gave it, then the form fields with secrets masked.
std::string logMessage(const Uri& uri, const std::optional<FormFields>& fields) {
  std::string message = util::showValue(uri);
  if (fields) message += " " + util::showValue(logging::maskSecretFields(*fields));
  return message;
}

QueuedRequest queueFrom(const RefType& ref, const Uri& uri, const std::optional<FormFields>& fields, bool refresh,
                        int hop);

// The outcome of a 3xx answer.
std::shared_ptr<const Outcome> followRedirect(const RefType& ref, hl::HttpReply& reply, const StatusMailbox& statusBox,
                                              bool refresh, int hop) {
  const ConnectionType& conn = refConnection(ref);
  const std::string* location = hl::findHeader(reply.headers, "Location");
  if (location == nullptr) throw detail::noLocationError();
  Headers hopHeaders;
  for (const auto& header : reply.headers)
    if (header.first == "Location" || header.first == "Set-Cookie") hopHeaders.push_back(header);
  detail::checkRedirectHops(hop);

  const ConnectionIdentity identity{conn.connCookie, conn.connUserAgent, conn.connServerUri};
  if (auto absolute = Uri::tryParse(*location); absolute && absolute->isAbsolute()) {
    platform::consoleLine("DEBUG ==> remote redirected " + util::showValue(reply.uri) + " => " +
                          util::showValue(*absolute));
    Page page = detail::singleRequestFrom(*absolute, std::nullopt, identity, false, hop + 1);
    return std::make_shared<const Outcome>(Outcome{std::move(page), statusBox});
  }
  const Uri target = detail::relativeTarget(*location);
  // A reference that leaves the game server ("//elsewhere/...") is not sent through the worker,
  // which would carry the session cookie along.
  if (!detail::sameOrigin(target.resolvedAgainst(conn.connServerUri), conn.connServerUri)) {
    Page page = detail::singleRequestFrom(target, std::nullopt, identity, false, hop + 1);
    return std::make_shared<const Outcome>(Outcome{std::move(page), statusBox});
  }
  QueuedRequest next = queueFrom(ref, target, std::nullopt, refresh, hop + 1);
  Page page = next.page();
  StatusMailbox nextBox = next.statusBox();
  hopHeaders.insert(hopHeaders.end(), std::make_move_iterator(page.headers.begin()),
                    std::make_move_iterator(page.headers.end()));
  page.headers = std::move(hopHeaders);
  return std::make_shared<const Outcome>(Outcome{std::move(page), std::move(nextBox)});
}

// The reply thread's steps; any failure becomes the outcome.
void awaitReply(const RefType& ref, const Uri& uri, const std::optional<FormFields>& fields, const Uri& absoluteUri,
                const hl::ReplyMailbox& replyBox, const StatusMailbox& statusBox, UtcTime t0, bool refresh, int hop,
                const OutcomeBox& outcome) {
  try {
    std::shared_ptr<hl::HttpReply> reply;
    try {
      reply = replyBox.read();
    } catch (...) {
      // The worker answered with a failure.
      throw HttpRequestException(absoluteUri, std::current_exception());
    }
    const ConnectionType& conn = refConnection(ref);
    const UtcTime t1 = logging::currentUtcTime();
    const UtcTime tp = conn.connLastRequestEnd.modify([&](UtcTime& last) { return std::exchange(last, t1); });
    logging::log_http_request(ref, logMessage(uri, fields), std::max(t0, tp), t1);

    if (reply->code.digits[0] != 3) {
      outcome.tryPut(std::make_shared<const Outcome>(
          Outcome{Page{std::move(reply->body), std::move(reply->uri), std::move(reply->headers)}, statusBox}));
      return;
    }
    outcome.tryPut(followRedirect(ref, *reply, statusBox, refresh, hop));
  } catch (...) {
    // Whatever the failure, waiting callers must get an outcome.
    outcome.tryFail(std::current_exception());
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
          outcome.status = std::move(answer);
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

QueuedRequest queueFrom(const RefType& ref, const Uri& uri, const std::optional<FormFields>& fields, bool refresh,
                        int hop) {
  const ConnectionType& conn = refConnection(ref);
  const SessionDataType& session = refSessionData(ref);
  if (!conn.connRequestChan.isSet()) throw InternalError("no request queue for this connection");

  StatusMailbox statusBox;
  if (refresh) {
    session.apiStatusBoxRef.set(statusBox);
  } else {
    statusBox = session.apiStatusBoxRef.get();
  }
  const UtcTime t0 = logging::currentUtcTime();
  hl::ReplyMailbox replyBox;
  auto [absoluteUri, request] =
      hl::buildRequest(conn.connUserAgent, conn.connCookie, uri.resolvedAgainst(conn.connServerUri), fields, true);
  conn.connRequestChan.push(hl::WorkerItem{absoluteUri, std::move(request), replyBox, ref});

  if (refresh) {
    FetchAction apiPage = queueFrom(ref, apiStatusUri(), std::nullopt, false, 0).page;
    util::forkLabelled("HTTP:load_api_status_to_mv",
                       [ref, apiPage, statusBox] { finishApiStatusLoad(ref, apiPage, statusBox); });
  }

  OutcomeBox outcome;
  util::forkLabelled("HTTP:mv_val", [=] {
    awaitReply(ref, uri, fields, absoluteUri, replyBox, statusBox, t0, refresh, hop, outcome);
  });
  return QueuedRequest{[outcome] { return outcome.read()->page; }, [outcome] { return outcome.read()->statusBox; }};
}

}  // namespace

QueuedRequest queueHttpRequest(const RefType& ref, const Uri& uri, const std::optional<FormFields>& fields,
                               bool refresh) {
  return queueFrom(ref, uri, fields, refresh, 0);
}

std::pair<FetchAction, StatusAction> httpRequest(const RefType& ref, const Uri& uri,
                                                 const std::optional<FormFields>& fields, bool refresh) {
  QueuedRequest queued = queueFrom(ref, uri, fields, refresh, 0);
  return {std::move(queued.page), [statusBox = std::move(queued.statusBox)] { return statusBox().read(); }};
}

Uri apiStatusUri() {
  return util::mkUri("/api.php?what=status,inventory&for=tavix+" + std::string(util::versionString) +
                     "+by+Ostrik&format=json");
}

void loadApiStatus(const RefType& ref, StatusMailbox mailbox) {
  try {
    finishApiStatusLoad(ref, queueFrom(ref, apiStatusUri(), std::nullopt, false, 0).page, mailbox);
  } catch (const std::exception&) {
    // Queuing itself failed; that is this load's outcome like any other failure.
    StatusOutcome outcome{std::current_exception(), Json()};
    refSessionData(ref).lastApiStatusResult.set(outcome);
    mailbox.tryFail(outcome.error);
  }
}

}  // namespace tavix::qel::http
