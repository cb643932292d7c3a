/*
 * Posts the login form to the game without the old cookie, keeps two kinds of headers from the
 * answer and takes the new session cookie from them. With a cookie, completeLogin clears the
 * session's status, builds a context around the new cookie and loads state through it. Without
 * one, the game's page goes through runPrinter under the earlier context. Cookie values are masked
 * before the header and cookie lines are printed.
 */
#include "main/login_relay.hpp"

#include <string>
#include <utility>

#include "ascension_log/ascension_log.hpp"
#include "main/request_handler.hpp"
#include "platform/console.hpp"
#include "qel/api/api.hpp"
#include "qel/http/http.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/threads.hpp"
#include "state/state.hpp"
#include "tavix_server/response_builders.hpp"

namespace tavix::main {

using platform::consoleLine;
using qel::http_lowlevel::Response;
using qel::util::showText;
using qel::util::showValue;

namespace {

// No cookie stays nullopt, so the console line can tell a missing cookie from a masked one.
std::optional<std::string> maskedCookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  return qel::http::maskCookie(*cookie);
}

// A form whose "password" field is present and empty carries a challenge response instead: only then
// may it travel as plain HTTP (and through the upstream proxy).
bool carriesThePassword(const FormFields& fields) {
  // The first "password" field decides: "password=x" gives true, "password=" gives false. A form
  // without that field falls through to true and so takes HTTPS.
  for (const auto& [name, value] : fields)
    if (name == "password") return !value.empty();
  return true;
}

Page sendLoginForm(const Uri& uri, const FormFields& fields, const RefType& loaded) {
  const ConnectionType& conn = refConnection(loaded);
  // Whatever cookie the browser had, the login starts a session of its own.
  const qel::http::ConnectionIdentity identity{std::nullopt, conn.connUserAgent, conn.connServerUri};
  if (carriesThePassword(fields)) {
    consoleLine("Logging in over https...");
    return qel::http::singleRequestHttps(uri, fields, identity, true);
  }
  consoleLine("Logging in...");
  return qel::http::singleRequest(uri, fields, identity, true);
}

// Replaces the mailbox with a new one and drops both remembered results; clearing only some of
// them would leave the former login's status in the session.
void resetStatus(const SessionDataType& session) {
  session.apiStatusBoxRef.set(StatusMailbox());
  session.lastApiStatusResult.set(std::nullopt);
  session.lastApiStatus.set(nullptr);
}

// Points the session at the new login and answers the browser's redirect.
Response completeLogin(const RefType& given, const RefType& loaded, const std::string& cookie, const Page& answer,
                       const Headers& relayed) {
  // Must come before loadRequestState, or the load would start with the previous login's status
  // still in the session.
  resetStatus(refSessionData(loaded));
  RefType withCookie = given;
  // Starts from the context as received, because the loaded one has already been through a state
  // load under the old cookie. Only refOther is taken over, and its cookie is then replaced.
  withCookie.refOther = loaded.refOther;
  withCookie.refOther.connection.connCookie = cookie;
  const RefType current = loadRequestState(withCookie);
  consoleLine("INFO: login.php -> getting server state");
  const qel::api::ApiInfo info = qel::api::getApiInfo(current);
  const std::string name = info.apiName();
  const std::int64_t ascension = info.apiAscension();
  consoleLine("INFO: Logging in as " + name + " (ascension " + std::to_string(ascension) + ")");
  // The returned text is used only for the line below; nullopt prints "nothing" and the login goes
  // on.
  const std::optional<std::string> settings = state::fetchServerState(current);
  consoleLine("INFO: settings loaded: " + settings.value_or("nothing"));
  // The thread may outlive this call, so it holds its own copies of the name and ascension.
  qel::util::forkLabelled("proxy:compresslogs",
                          [name, ascension] { ascension_log::compress_old_logs(name, ascension); });
  consoleLine("DEBUG login.php contents: " + answer.body);
  return tavix_server::make_redirect_response(answer.body, relayed);
}

}  // namespace

Headers relayedLoginHeaders(const Headers& answer) {
  Headers relayed;
  // Repeated headers are all kept, so an answer with two Set-Cookie headers passes both on.
  for (const auto& header : answer)
    if (header.first == "Set-Cookie" || header.first == "Location") relayed.push_back(header);
  return relayed;
}

Response loginRelay(const RefType& given, const Uri& uri, const FormFields& fields, const RefType& loaded) {
  const Page answer = sendLoginForm(uri, fields, loaded);
  consoleLine("DEBUG: Login requested " + showText(uri.path()) + ", got " + showText(answer.uri.path()));
  const Headers relayed = relayedLoginHeaders(answer.headers);
  consoleLine("  hdrs: " + showValue(qel::http::maskCookieHeaders(relayed)));
  // Read from the same filtered list the browser receives, so the session and the browser follow
  // the same login.
  const std::optional<std::string> cookie = qel::http::cookieFromLogin(relayed);
  consoleLine("  old_cookie = " + showValue(maskedCookie(refConnection(loaded).connCookie)));
  consoleLine("  new_cookie = " + showValue(maskedCookie(cookie)));

  // The status reset happens only in completeLogin, so on this path the session's earlier status
  // stays as it was.
  if (!cookie) {
    consoleLine("Error: No cookie from logging in!");
    consoleLine("  headers: " + showValue(qel::http::maskCookieHeaders(relayed)));
    consoleLine("  url: " + answer.uri.text());
    return runPrinter(loaded, uri, answer.uri, relayed, fields, answer.body);
  }
  // The game has already issued the cookie here, so the catch still relays the headers and the
  // browser gets it. The status reset is not undone.
  try {
    return completeLogin(given, loaded, *cookie, answer, relayed);
  } catch (const std::exception&) {
    consoleLine("Error: Failed to log in. Exception: " + displayText(std::current_exception()));
    return tavix_server::make_html_response(answer.body, relayed);
  }
}

}  // namespace tavix::main
