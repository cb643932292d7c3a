/*
 * Merges the query pairs and posted fields into one parameter list, checks the pwd in it, then
 * picks a page builder by path. The cache reset and the log page answer with HTML directly, while
 * the settings and automation pages go through runPrinter. The builders run inside a callback that
 * pwdCheck calls before it returns, so their side effects wait for a matching pwd and the callback
 * may hold its captures by reference.
 */
#include "main/local_pages.hpp"

#include <string>
#include <utility>
#include <variant>

#include "ascension_log/ascension_log.hpp"
#include "hardcoded_game_stuff/message_box.hpp"
#include "lua/parse_log.hpp"
#include "lua/runners.hpp"
#include "main/page_stage.hpp"
#include "main/request_handler.hpp"
#include "qel/api/api.hpp"
#include "qel/util/util.hpp"
#include "state/state.hpp"
#include "tavix_server/response_builders.hpp"

namespace tavix::main {

using qel::http_lowlevel::Response;
using tavix_server::make_html_response;

namespace {

// The value of the first pair of that name.
std::optional<std::string> parameter(const FormFields& params, std::string_view name) {
  // The earliest pair wins. Query pairs come before posted fields in the merged list, so "?pwd=a"
  // with a posted pwd of "b" yields "a".
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return std::nullopt;
}

Response clearLuaScriptCache(const RefType& loaded) {
  refSessionData(loaded).luaStateCache.set({});
  refLuaScriptingBlocked(loaded).set(false);
  return make_html_response("Cleared Lua script cache.", {});
}

Response customLogs(const FormFields& params) {
  // Behind pwdCheck a pwd is present, so the empty fallback is not reached from localPage. A
  // missing "which" is passed on as nullopt.
  return make_html_response(
      ascension_log::ascension_logs_page(parameter(params, "which"), parameter(params, "pwd").value_or(""),
                                         lua::runParseLogScript),
      {});
}

Response customSettings(const Uri& uri, const std::optional<FormFields>& fields, const FormFields& params,
                        const RefType& loaded) {
  if (auto action = parameter(params, "action")) {
    if (*action != "set state") throw InternalError("Custom settings action not recognized: " + *action);
    auto stateset = parameter(params, "stateset");
    auto name = parameter(params, "name");
    auto value = parameter(params, "value");
    // If one of the three is missing, nothing is stored and the page is still shown. A parameter
    // that is present but empty counts as given.
    if (stateset && name && value) state::setOrUnsetStateVar(loaded, *stateset, *name, *value);
  }
  // printer.lua builds the settings page from the request alone.
  return runPrinter(loaded, uri, uri, {}, fields, "Empty page.");
}

Response automationScript(const Uri& uri, const std::optional<FormFields>& fields, const FormFields& params,
                          const RefType& loaded) {
  // The presence of a field list decides the method, so even an empty one makes it POST.
  auto intercepted = lua::runInterceptScript(loaded, uri, params, fields ? "POST" : "GET");
  std::string text;
  Uri retrieved;
  if (const auto* error = std::get_if<lua::ErrorPair>(&intercepted)) {
    text = hardcoded_game_stuff::add_error_message_to_page(
        "intercept.lua error: " + error->message + "\n" + error->traceback, "{ Tavix automation script. }");
    retrieved = qel::util::mkUri("/error");
  } else {
    auto& [pageText, pageUri] = std::get<std::pair<std::string, Uri>>(intercepted);
    text = std::move(pageText);
    retrieved = std::move(pageUri);
  }
  // Unlike the pipeline's, this error page passes printer.lua too.
  return runPrinter(loaded, uri, retrieved, {}, fields, std::move(text));
}

}  // namespace

// Keep in step with localPage, whose last branch takes whatever the earlier comparisons did not
// match: a path added only here would run the automation script.
bool isLocalPagePath(std::string_view path) {
  return path == "/custom-clear-lua-script-cache" || path == "/custom-logs" || path == "/custom-settings" ||
         path == "/tavix-automation-script";
}

Response pwdCheck(const Uri&, const FormFields& params, const RefType& loaded, const LocalPage& page) {
  // The status is read before the comparison, so a failing status load fails even a request
  // without a pwd.
  const qel::api::ApiInfo info = qel::api::getApiInfo(loaded);
  const auto pwd = parameter(params, "pwd");
  if (pwd && *pwd == info.apiPwd()) return page();
  return make_html_response("Invalid pwd field", {});
}

Response localPage(const Uri& uri, const std::optional<FormFields>& fields, const RefType& loaded) {
  const FormFields params = scriptParameters({uri}, fields);
  const std::string& path = uri.path();
  return pwdCheck(uri, params, loaded, [&]() -> Response {
    if (path == "/custom-clear-lua-script-cache") return clearLuaScriptCache(loaded);
    if (path == "/custom-logs") return customLogs(params);
    if (path == "/custom-settings") return customSettings(uri, fields, params, loaded);
    return automationScript(uri, fields, params, loaded);
  });
}

}  // namespace tavix::main
