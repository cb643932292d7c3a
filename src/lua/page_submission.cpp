#include "lua/page_submission.hpp"

#include <utility>

#include "logging/logging.hpp"
#include "lua/host_call.hpp"
#include "lua/runners.hpp"
#include "qel/api/api.hpp"
#include "qel/http/http.hpp"
#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/util.hpp"

namespace tavix::lua {

using scripting::lua_modded::luaType;
using scripting::lua_modded::LuaTypeTag;
using scripting::lua_modded::pushHostText;
using scripting::lua_modded::pushRawBytes;
using scripting::lua_modded::tobytestring;
using scripting::lua_modded::tostring;

namespace {

constexpr int kPageParamsPosition = 3;
constexpr int kHrefParamsPosition = 2;

// A URL a script names: it must parse, have a path from the root and no query. `what` leads the
// error texts ("submit page error", "make_href error").
Uri checkedUrl(std::string_view what, std::string_view url) {
  std::optional<Uri> uri = Uri::tryParse(url);
  if (!uri) throw LuaError(std::string(what) + ": unknown url " + qel::util::showText(url));
  if (!uri->path().starts_with("/") || !uri->query().empty()) {
    throw LuaError(std::string(what) + ": unknown url " + uri->shownText());
  }
  return *uri;
}

// The path a submission asks the game server for. A run of leading slashes would read as a
// network-path reference ("//host/...") and send the session's cookie to another host; on the game
// server it means the one path, as it does for the browser's own requests.
std::string gamePath(const Uri& uri) {
  const std::string& path = uri.path();
  const std::size_t first = path.find_first_not_of('/');
  return first == std::string::npos ? "/" : path.substr(first - 1);
}

using qel::http_lowlevel::QueryHash;

// path "?" and the pairs encoded as a query, when that text is a URI reference; the text itself is
// the result.
std::string pathWithQuery(std::string_view what, const std::string& path, const FormFields& params,
                          QueryHash hash) {
  std::string text = path + "?" + qel::http_lowlevel::formEncodeQuery(params, hash);
  if (!Uri::tryParse(text)) {
    throw LuaError(std::string(what) + ": uri " + qel::util::showText(text) + " not recognized.");
  }
  return text;
}

// Pushes a loaded page's text (bytes unchanged) and final URL. Pushes two values.
void pushPage(lua_State* L, const std::pair<std::string, Uri>& page) {
  pushRawBytes(L, page.first);
  pushHostText(L, page.second.shownText());
}

void logLua(const RefType& ref, const std::string& message) { logging::log_lua_timed(ref, message, [] {}); }

}  // namespace

FormFields read_string_table(lua_State* L, int index) {
  FormFields fields;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    const LuaTypeTag nameType = luaType(L, -2);
    const LuaTypeTag valueType = luaType(L, -1);
    if (nameType != LuaTypeTag::TSTRING || valueType != LuaTypeTag::TSTRING) {
      throw LuaError("Table keys/values are not strings: " + qel::util::showValue(std::pair(nameType, valueType)));
    }
    std::string name = tostring(L, -2);
    fields.emplace_back(std::move(name), tobytestring(L, -1));
    lua_pop(L, 1);
  }
  return fields;
}

std::optional<FormFields> read_params_arg(lua_State* L, int position) {
  if (lua_isnoneornil(L, position)) return std::nullopt;
  if (!lua_istable(L, position)) {
    throw LuaError("ERROR: param " + std::to_string(position) + " not a table parameter (" +
                   std::string(scripting::lua_modded::printedName(luaType(L, position))) + ")");
  }
  FormFields pairs;
  for (int n = 1;; ++n) {
    lua_pushinteger(L, n);
    lua_gettable(L, position);
    const int element = lua_gettop(L);
    if (lua_isnoneornil(L, element)) {
      lua_pop(L, 1);
      return pairs;
    }
    if (!lua_istable(L, element)) throw LuaError("Wrong types for params table");
    const FormFields fields = read_string_table(L, element);
    const std::string* key = nullptr;
    const std::string* value = nullptr;
    for (const auto& [name, text] : fields) {
      if (key == nullptr && name == "key") key = &text;
      if (value == nullptr && name == "value") value = &text;
    }
    if (key == nullptr || value == nullptr) throw LuaError("key or value missing from param table");
    pairs.emplace_back(*key, *value);
    lua_pop(L, 1);
  }
}

std::pair<std::string, std::optional<FormFields>> check_submit_args(std::string_view method, std::string_view url,
                                                                    const std::optional<FormFields>& params) {
  constexpr std::string_view what = "submit page error";
  const Uri uri = checkedUrl(what, url);
  if (method == "GET") {
    if (!params) return {gamePath(uri), std::nullopt};
    return {pathWithQuery(what, gamePath(uri), *params, QueryHash::Escaped), std::nullopt};
  }
  if (method == "POST") {
    if (!params) {
      throw LuaError("submit page error: parameters " + qel::util::showValue(params) + " not recognized.");
    }
    return {gamePath(uri), params};
  }
  throw LuaError("submit page error: unknown method " + qel::util::showText(method) + ", should be GET or POST");
}

namespace {

// Checks the arguments, then queues the load through the context's page function.
PageAction submitPage(const RefType& ref, std::string_view method, std::string_view url,
                      const std::optional<FormFields>& params) {
  auto [target, fields] = check_submit_args(method, url, params);
  return refPageFunction(ref)(ref, qel::util::mkUri(target), fields);
}

// A loaded page and the page stage's error page reach the script alike.
std::pair<std::string, Uri> textAndUri(PageResult result) {
  return {std::move(result.page.body), std::move(result.page.uri)};
}

}  // namespace

SubmissionWait start_page_submission(const RefType& ref, std::string_view method, std::string_view url,
                                     const std::optional<FormFields>& params) {
  return [wait = submitPage(ref, method, url, params)] { return textAndUri(wait()); };
}

int page_loading_blocked(const RefType& ref, lua_State* L) {
  pushHostText(L,
               "<html><body><tt style=\"color: darkorange\">Page loading blocked.</tt><br><br><a "
               "href=\"/custom-clear-lua-script-cache?pwd=" +
                   qel::api::getApiInfo(ref).apiPwd() + "\" style=\"color: green\">Reset</a></body></html>");
  pushHostText(L, kBlockedPageUrl);
  return 2;
}

int raw_submit_page(const RefType& ref, lua_State* L) {
  logLua(ref, "> submit_page_func");
  if (refLuaScriptingBlocked(ref).get()) return page_loading_blocked(ref, L);
  if (lua_gettop(L) < 2) throw LuaError("Not enough parameters to submit_page");
  std::string method = readArgument<std::string>(L, 1);
  std::string url = readArgument<std::string>(L, 2);
  std::optional<FormFields> params = read_params_arg(L, kPageParamsPosition);
  // Waited for at once, by this call alone: the page is handed over, not copied.
  qel::http::WaitsAtOnce waiting;
  std::pair<std::string, Uri> page = textAndUri(runPageActionOnce(submitPage(ref, method, url, params)));
  pushPage(L, page);
  keepHandedPage(L, -2, page.first);
  logLua(ref, "< submit_page_func " + page.second.shownText());
  return 2;
}

int raw_async_submit_page(const RefType& ref, lua_State* L) {
  logLua(ref, "> async_submit_page_func");
  if (refLuaScriptingBlocked(ref).get()) {
    // The pwd is read when the callback is called.
    pushRawFunction(
        L, [ref](lua_State* state) { return page_loading_blocked(ref, state); }, "async_submit_page_callback");
    return 1;
  }
  if (lua_gettop(L) < 2) throw LuaError("Not enough parameters to async_submit_page");
  std::string method = readArgument<std::string>(L, 1);
  std::string url = readArgument<std::string>(L, 2);
  std::optional<FormFields> params = read_params_arg(L, kPageParamsPosition);
  SubmissionWait wait = start_page_submission(ref, method, url, params);
  logLua(ref, "< async_submit_page_func requested");
  pushRawFunction(
      L,
      [ref, wait = std::move(wait)](lua_State* state) {
        const std::pair<std::string, Uri> page = wait();
        logLua(ref, "< async_submit_page_func result " + page.second.shownText());
        pushPage(state, page);
        return 2;
      },
      "async_submit_page_callback");
  return 1;
}

int raw_make_href(const RefType&, lua_State* L) {
  constexpr std::string_view what = "make_href error";
  std::string url = readArgument<std::string>(L, 1);
  std::optional<FormFields> params = read_params_arg(L, kHrefParamsPosition);
  const Uri uri = checkedUrl(what, url);
  pushHostText(L, params ? pathWithQuery(what, uri.path(), *params, QueryHash::Kept) : uri.shownText());
  return 1;
}

}  // namespace tavix::lua
