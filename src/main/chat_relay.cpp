#include "main/chat_relay.hpp"

#include <string>
#include <utility>
#include <variant>

#include "logging/chat_log.hpp"
#include "lua/runners.hpp"
#include "main/page_stage.hpp"
#include "main/request_handler.hpp"
#include "platform/console.hpp"
#include "qel/http/http.hpp"
#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/util/util.hpp"
#include "tavix_server/response_builders.hpp"

namespace tavix::main {
namespace {

// The chat pane reads every answer as JSON, the icon's included; the game's own headers never pass.
const Headers kChatHeaders = {{"Content-Type", "application/json; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

// The chat context's page function never yields an error page.
Page fetchPage(const RefType& chat, const Uri& uri, const std::optional<FormFields>& fields) {
  qel::http::WaitsAtOnce waiting;
  return refPageFunction(chat)(chat, uri, fields)().page;
}

void printScriptError(std::string_view lead, const lua::ErrorPair& error) {
  platform::consoleLine(std::string(lead) + error.message + "\n" + error.traceback);
}

// sendchat.lua decides what is sent: the line unchanged, another line in its place, or nothing (its
// text is then the answer). What the game answered to a sent line is recorded and shown to sentchat.lua.
Page sendChatLine(const RefType& chat, const Uri& uri, const std::optional<FormFields>& fields) {
  Uri target = uri;
  lua::TextOutcome decided = lua::runSendChatScript(chat, uri, scriptParameters({uri}, fields));
  if (const auto* error = std::get_if<lua::ErrorPair>(&decided)) {
    printScriptError("sendchat error: ", *error);
  } else if (std::string& text = std::get<std::string>(decided); text.starts_with(kRawSendPrefix)) {
    target = withGrafReplaced(uri, std::string_view(text).substr(kRawSendPrefix.size()));
  } else if (!text.empty()) {
    return Page{std::move(text), uri, {}};
  }
  Page answer = fetchPage(chat, target, fields);
  logging::log_chat_messages(chat, answer.body);
  lua::runSentChatScript(chat, answer.body);
  return answer;
}

}  // namespace

Uri withGrafReplaced(const Uri& uri, std::string_view graf) {
  std::optional<FormFields> pairs = qel::util::uriParams(uri);
  if (!pairs) throw InternalError("a raw chat send needs a query with the line to replace: " + uri.text());
  for (auto& [name, value] : *pairs) {
    if (name == "graf") value = std::string(graf);
  }
  // The URI's text ends with its query and fragment: keep what comes before and after the query.
  const std::string& text = uri.text();
  const std::string before = text.substr(0, text.size() - uri.query().size() - uri.fragment().size());
  return Uri::parse(before + "?" + qel::http_lowlevel::formEncodeQuery(*pairs) + uri.fragment());
}

qel::http_lowlevel::Response chatRequestHandler(const Uri& uri, const std::optional<FormFields>& fields,
                                                const RefType& ref) {
  // Chat never loads the character state: its context keeps refStateLoaded false.
  RefType chat = ref;
  chat.refProcessing = ProcessingRefStuff{fetchOnly, qel::http::httpRequest, statusFunc};
  const std::string& path = uri.path();

  Page page = path == "/submitnewchat.php" ? sendChatLine(chat, uri, fields) : fetchPage(chat, uri, fields);
  if (path == "/newchatmessages.php") {
    // Recorded as the game sent it, before chat.lua may change what the browser sees.
    logging::log_chat_messages(chat, page.body);
    lua::TextOutcome shown =
        lua::runChatScript(chat, uri, page.uri, page.body, scriptParameters({uri, page.uri}, fields));
    if (const auto* error = std::get_if<lua::ErrorPair>(&shown)) {
      printScriptError("chat error: ", *error);
    } else {
      page.body = std::move(std::get<std::string>(shown));
    }
  }
  return tavix_server::make_ok_response(std::move(page.body), kChatHeaders);
}

}  // namespace tavix::main
