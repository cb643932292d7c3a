/*
 * Takes a browser request from the raw context to the finished response. `proxyRequestHandler`
 * first loads the state into a copy of the context, then sends the request to a local page, the
 * login relay or `pipeline`; the first two run behind `stateGuard`. In `pipeline` one page body
 * moves through the intercept, automate and printer steps, and an error in either of the first two
 * ends the run early with a message page. Whether the state could be loaded travels in the context
 * itself, and the steps ask `canReadState` before they run a script that needs it.
 */
#include "main/request_handler.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>

#include "hardcoded_game_stuff/data_files.hpp"
#include "hardcoded_game_stuff/message_box.hpp"
#include "logging/logging.hpp"
#include "lua/runners.hpp"
#include "main/local_pages.hpp"
#include "main/login_relay.hpp"
#include "main/page_stage.hpp"
#include "platform/console.hpp"
#include "qel/api/api.hpp"
#include "qel/http/http.hpp"
#include "qel/util/threads.hpp"
#include "qel/util/util.hpp"
#include "state/state.hpp"
#include "tavix_server/response_builders.hpp"

namespace tavix::main {

using hardcoded_game_stuff::add_error_message_to_page;
using logging::log_time_interval;
using tavix_server::make_html_response;

namespace {

// The game's headers without those that framed the game's message: the printer changes the body, and
// the answer to the browser is ended by closing the connection.
Headers withoutFraming(const Headers& headers) {
  // Names are compared in lower case because HTTP header names ignore case, but the header is kept
  // as it was spelled: "Content-Length" is dropped, while "Set-Cookie" passes with its capitals.
  Headers kept;
  for (const auto& header : headers) {
    std::string name = header.first;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "content-length" && name != "transfer-encoding" && name != "connection") kept.push_back(header);
  }
  return kept;
}

// The `true` marks the result as an error, which makes `pipeline` and `stateGuard` send the body
// as it is, without the printer. The page carries no headers.
PageResult errorPage(std::string body, Uri uri) { return PageResult{true, Page{std::move(body), std::move(uri), {}}}; }

std::string scriptErrorText(std::string_view lead, const lua::ErrorPair& error) {
  return std::string(lead) + error.message + "\n" + error.traceback;
}

// The page through the context's page function, waited for at once by this thread alone.
PageResult pageNow(const RefType& ref, const Uri& uri, const std::optional<FormFields>& fields) {
  // Declared before the action is made, so that it is in place while the action is both created
  // and run.
  qel::http::WaitsAtOnce waiting;
  return runPageActionOnce(refPageFunction(ref)(ref, uri, fields));
}

// intercept.lua, or the page fetched directly when the state could not be loaded.
PageResult firstPage(const RefType& loaded, bool stateReadable, const Uri& uri,
                     const std::optional<FormFields>& fields) {
  // Without state the intercept script is skipped altogether, and `pipeline` loads the state again
  // after the fetch.
  if (stateReadable) {
    auto intercepted = log_time_interval(loaded, "intercepting: " + uri.text(), [&] {
      return lua::runInterceptScript(loaded, uri, scriptParameters({uri}, fields), fields ? "POST" : "GET");
    });
    if (auto* error = std::get_if<lua::ErrorPair>(&intercepted)) {
      return errorPage(add_error_message_to_page(scriptErrorText("intercept.lua error: ", *error), "{ No page loaded. }"),
                       qel::util::mkUri("/error"));
    }
    auto& [text, pageUri] = std::get<std::pair<std::string, Uri>>(intercepted);
    return PageResult{false, Page{std::move(text), std::move(pageUri), {}}};
  }
  return log_time_interval(loaded, "run getpage for: " + uri.text(), [&] { return pageNow(loaded, uri, fields); });
}

// `given` is the context as the server passed it and `loaded` the one after the state load. Both
// are needed because a second load starts over from `given`.
Response pipeline(const RefType& given, const RefType& loaded, const Uri& uri,
                  const std::optional<FormFields>& fields) {
  // Taken once, before the first page: it later tells whether that page was fetched without state,
  // even if a reload has succeeded by then.
  const bool stateReadable = qel::util::canReadState(loaded);
  // The copy on the game server must be current before the game ends the session.
  if (uri.path() == "/logout.php" && stateReadable) state::storeServerState(loaded, "logging out");

  PageResult first = firstPage(loaded, stateReadable, uri, fields);
  // An error page skips the automate and printer scripts.
  if (first.isError) return make_html_response(std::move(first.page.body), {});
  Page& page = first.page;

  // After a fetch made without state, or once the game has shown the afterlife, load it (again).
  std::optional<RefType> reloaded;
  if (!stateReadable || page.uri.path() == "/afterlife.php") {
    reloaded = log_time_interval(loaded, "make ref-2 for: " + uri.text(), [&] { return loadRequestState(given); });
  }
  // `current` may refer into `reloaded`, so `reloaded` must stay alive and unchanged until the
  // response is made.
  const RefType& current = reloaded ? *reloaded : loaded;

  // Asked again because the context may be a new one. If the second load failed too, the automate
  // script is skipped, but the page still goes through `runPrinter`.
  if (qel::util::canReadState(current)) {
    auto error = log_time_interval(current, "automating: " + uri.text(), [&] {
      return lua::runAutomateScriptOver(current, uri, page.uri, page.body, scriptParameters({uri}, fields));
    });
    if (error) {
      return make_html_response(add_error_message_to_page(scriptErrorText("automate.lua error: ", *error), page.body),
                                {});
    }
  }
  return log_time_interval(current, "run handle request for: " + uri.text(), [&] {
    // The body is moved out, so `page.body` must not be used after this call. The fetched page's
    // headers are not passed on here; the extra headers are empty.
    return runPrinter(current, uri, page.uri, {}, fields, std::move(page.body));
  });
}

}  // namespace

// The order of the tests decides the route: local pages come first, then a /login.php request with
// form fields. A /login.php request without fields is an ordinary page and goes through
// `pipeline`.
Response proxyRequestHandler(const Uri& uri, const std::optional<FormFields>& fields, const RefType& ref) {
  // Decided here (only a look at the stamp files' watch while nothing is due); only a due attempt gets
  // a thread.
  hardcoded_game_stuff::start_update_data_files("proxy:updatedatafiles");
  const RefType loaded = log_time_interval(ref, "make ref for: " + uri.text(), [&] { return loadRequestState(ref); });
  return log_time_interval(loaded, "run handler for: " + uri.text(), [&] {
    const std::string& path = uri.path();
    if (isLocalPagePath(path)) return stateGuard(loaded, uri, fields, [&] { return localPage(uri, fields, loaded); });
    if (path == "/login.php" && fields) {
      // The relay gets the untouched context as well as the loaded one.
      return stateGuard(loaded, uri, fields, [&] { return loginRelay(ref, uri, *fields, loaded); });
    }
    return pipeline(ref, loaded, uri, fields);
  });
}

// Works on a copy, so the caller's context keeps its own functions and flag. The three functions
// are set before anything can fail, which leaves them usable even when the load does not succeed.
RefType loadRequestState(const RefType& ref) {
  RefType loaded = ref;
  loaded.refProcessing = ProcessingRefStuff{processPage, qel::http::httpRequest, statusFunc};
  bool stateLoaded = false;
  try {
    const SessionDataType& session = refSessionData(loaded);
    // Only a session whose first status load has not completed loads /api.php here.
    if (!session.lastApiStatusResult.get()) qel::http::loadApiStatus(loaded, session.apiStatusBoxRef.get());
    qel::api::getApiStatus(loaded);
    state::loadLocalState(loaded);
    // Reached only when both the game status and the local state are in; an exception from either
    // leaves the flag false.
    stateLoaded = true;
  } catch (const std::exception&) {
    platform::consoleLine("loadstate exception: " + displayText(std::current_exception()));
  }
  loaded.refStateLoaded = stateLoaded;
  return loaded;
}

// The mailbox is picked here, when the action is made, and not when it runs: an action made
// earlier keeps reading its own mailbox even if the session's box is given another one.
StatusAction statusFunc(const RefType& ref) { return StatusOfMailbox{refSessionData(ref).apiStatusBoxRef.get()}; }

StatusAnswer StatusOfMailbox::operator()() const {
  try {
    return mailbox.read();
  } catch (const std::exception&) {
    platform::consoleLine("statusfunc exception: " + displayText(std::current_exception()));
    // Printing does not replace the failure; whoever waits for the status still receives it.
    throw;
  }
}

// `pageText` is taken by value because it is this function's working copy: the script step runs
// over it, an error message may be added to it, and it is then moved into the response.
Response runPrinter(const RefType& ref, const Uri& requested, const Uri& retrieved, const Headers& extraHeaders,
                    const std::optional<FormFields>& fields, std::string pageText) {
  if (!ref.refSkipPrinter) {
    auto error = log_time_interval(ref, "printing: " + requested.text(), [&] {
      // The parameters come from both addresses. For a request of /a.php?x=1 that ended at
      // /b.php?y=2, the script gets x=1, then y=2, then the form fields.
      return lua::runPrinterScriptOver(ref, requested, retrieved, pageText,
                                       scriptParameters({requested, retrieved}, fields));
    });
    if (error) pageText = add_error_message_to_page(scriptErrorText("printer.lua error: ", *error), pageText);
  }
  return log_time_interval(ref, "making response",
                           [&] { return make_html_response(std::move(pageText), extraHeaders); });
}

// `guarded` runs at most once, and not at all when the game's page is answered in its place.
Response stateGuard(const RefType& loaded, const Uri& uri, const std::optional<FormFields>& fields,
                    const std::function<Response()>& guarded) {
  const std::string& path = uri.path();
  // The two exempt paths are compared with the requested address, before anything is fetched.
  if (qel::util::canReadState(loaded) || path == "/login.php" || path == "/afterlife.php") return guarded();
  platform::consoleLine(
      "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, and "
      "don't log in while in valhalla!");
  PageResult result = pageNow(loaded, uri, fields);
  if (result.isError) return make_html_response(std::move(result.page.body), {});
  Page& page = result.page;
  // Here the retrieved address counts, not the requested one: a request for another page that ends
  // at /fight.php gets the message too.
  if (page.uri.path() == "/fight.php" || page.uri.path() == "/choice.php") {
    return make_html_response(add_error_message_to_page("Error: tavix can't read state!", page.body), {});
  }
  // This route passes the game's headers on, so those describing the length and framing of the old
  // body have to go first.
  return runPrinter(loaded, uri, page.uri, withoutFraming(page.headers), fields, std::move(page.body));
}

}  // namespace tavix::main
