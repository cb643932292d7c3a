/*
 * Gives the scripts of a main state their link to the host: a raw function here reads its
 * arguments from the Lua stack, asks the session, the log server or the context, pushes its
 * results and returns their number. registerMainHostFunctions is the way in; it shares one context
 * copy among the registrations, and the script's mode decides which state and page functions
 * exist. Functions set through registerHostFunction are timed and may throw, since the guard there
 * turns exceptions into Lua errors. Those set through registerImportedFunction are handed to the
 * binding directly, without that timing.
 */
#include "lua/host_functions.hpp"

#include <functional>
#include <memory>
#include <vector>

#include "logging/logging.hpp"
#include "lua/call_outcome.hpp"
#include "lua/data_files.hpp"
#include "lua/host_call.hpp"
#include "lua/json_xml.hpp"
#include "lua/state_functions.hpp"
#include "lua/page_submission.hpp"
#include "qel/api/api.hpp"
#include "qel/http/http.hpp"
#include "qel/util/addresses.hpp"
#include "qel/util/threads.hpp"
#include "qel/util/util.hpp"

namespace tavix::lua {

using scripting::lua_modded::pushHostText;
using scripting::lua_modded::registerImportedFunction;
using scripting::lua_modded::tostring;
using scripting::lua_modded::Unit;
using BoundRef = std::shared_ptr<const RefType>;

namespace {

constexpr std::size_t kLatestVersionMaxLength = 100;

// ---- group A

int get_inventory_counts(const RefType& ref, lua_State* L) {
  auto counts = qel::api::getInventoryCounts(ref);
  lua_newtable(L);
  setTableFields(L, counts);
  return 1;
}

int get_status_info(const RefType& ref, lua_State* L) {
  pushJsonValue(L, qel::api::getStatusObject(ref));
  return 1;
}

int get_current_tavix_version(const RefType&, lua_State* L) {
  pushHostText(L, qel::util::versionString);
  return 1;
}

int get_latest_tavix_version(const RefType&, lua_State* L) {
  Uri uri = qel::util::mkUri(qel::util::logServerAddress() + "/tavix/latest-version");
  // The body is filtered before the script sees it, so an HTML error page turns into "?" and not
  // into a version.
  pushHostText(L, acceptedLatestVersion(qel::http::simpleHttpGet(qel::util::versionTag, uri)));
  return 1;
}

int get_shutdown_secret_key(const RefType& ref, lua_State* L) {
  pushHostText(L, ref.refGlobal.shutdownSecretKey);
  return 1;
}

// Runs a script function under a timer and hands its results on. For the arguments ("load", f),
// removing the description leaves f alone on the stack, as lua_pcall with no arguments expects.
int tavix_log_time_interval(const RefType& ref, lua_State* L) {
  std::string description = tostring(L, 1);
  lua_remove(L, 1);
  // With fewer than two arguments there is nothing of this call's own to run.
  if (lua_gettop(L) < 1) throw LuaError("tavix_log_time_interval: no function to call");
  // lua_pcall reports a Lua error as a status and does not unwind past this point, so control
  // returns through log_time_interval even when the script's function fails.
  int status =
      logging::log_time_interval(ref, "lua:" + description, [&] { return lua_pcall(L, 0, LUA_MULTRET, 0); });
  // For this phase the message is the error text alone. Throwing it lets the guard of
  // pushRawFunction put this function's name in front.
  if (auto failure = callFailure(L, status, LuaCallPhase::TimedCall)) throw LuaError(failure->message);
  // The call has replaced the function with its results, so the stack height is their number: a
  // function that returns two values gives 2, one that returns none gives 0.
  return lua_gettop(L);
}

int can_read_state(const RefType& ref, lua_State* L) {
  lua_pushboolean(L, qel::util::canReadState(ref) ? 1 : 0);
  return 1;
}

int list_custom_autoload_script_files(const RefType&, lua_State* L) {
  std::vector<std::string> names = qel::util::customAutoloadScripts();
  lua_newtable(L);
  // Lua sequences start at 1, so the script can walk the names with ipairs; with no names it gets
  // an empty table, not nil.
  std::int32_t index = 1;
  for (const std::string& name : names) {
    lua_pushinteger(L, index++);
    pushHostText(L, name);
    // Key and value lie above the table, which puts it at -3; lua_settable pops both, so the table
    // is on top again for the next name and for the return.
    lua_settable(L, -3);
  }
  return 1;
}

int block_lua_scripting(const RefType& ref, lua_State*) {
  // Sets a flag in the context and returns no values; the script that made the call runs on.
  refLuaScriptingBlocked(ref).set(true);
  return 0;
}

// ---- group B

int get_character_name(const RefType& ref, lua_State* L) {
  pushHostText(L, qel::api::getApiInfo(ref).apiName());
  return 1;
}

// Returns a function, not the data: the script calls that function to get the answer. It can
// therefore ask for several items first and wait for them afterwards.
int get_api_itemid_info(const RefType& ref, lua_State* L) {
  std::int32_t id = readArgument<std::int32_t>(L, 1);
  std::function<Json()> waitForAnswer = qel::api::getApiItemInfo(id, ref);
  // The callback has its own guard because it runs after this call has ended. A failure while
  // waiting is reported under the callback's name, and its run is not timed under
  // get_api_itemid_info.
  pushRawFunction(
      L,
      [waitForAnswer](lua_State* state) {
        pushJsonValue(state, waitForAnswer());
        return 1;
      },
      "get_api_itemid_info_callback");
  return 1;
}

// The conversions need no context.
BoundHostFunction unbound(int (*f)(lua_State*)) {
  // Drops the context argument so that a plain Lua function fits BoundHostFunction; the call is
  // still timed and guarded like the others.
  return [f](const RefType&, lua_State* L) { return f(L); };
}

void registerGroupA(lua_State* L, const BoundRef& ref) {
  registerHostFunction(L, ref, "raw_make_href", raw_make_href);
  registerHostFunction(L, ref, "get_inventory_counts", get_inventory_counts);
  registerHostFunction(L, ref, "get_status_info", get_status_info);
  registerHostFunction(L, ref, "json_to_table", unbound(json_to_table));
  registerHostFunction(L, ref, "table_to_json", unbound(table_to_json));
  registerHostFunction(L, ref, "simplexmldata_to_table", unbound(simplexmldata_to_table));
  registerHostFunction(L, ref, "get_fallback_choicespoilers", unbound(get_fallback_choicespoilers));
  registerHostFunction(L, ref, "get_pulverize_groups", unbound(get_pulverize_groups));
  registerHostFunction(L, ref, "get_current_tavix_version", get_current_tavix_version);
  registerHostFunction(L, ref, "get_latest_tavix_version", get_latest_tavix_version);
  registerHostFunction(L, ref, "get_shutdown_secret_key", get_shutdown_secret_key);
  registerHostFunction(L, ref, "tavix_log_time_interval", tavix_log_time_interval);
  registerHostFunction(L, ref, "can_read_state", can_read_state);
  registerHostFunction(L, ref, "list_custom_autoload_script_files", list_custom_autoload_script_files);
  registerHostFunction(L, ref, "block_lua_scripting", block_lua_scripting);
  registerHostFunction(L, ref, "parse_request_param_string", parse_request_param_string);
  registerHostFunction(L, ref, "get_recipes", unbound(get_recipes));
}

// Registration point of group B. The functions that need the character state or the chat state
// (set_state, get_state, reset_fight_state, get_player_id, set_chat_state, get_chat_state) and the
// page submission (raw_submit_page, raw_async_submit_page) go into their kind's slots below, in the
// order the comments give.
void registerGroupB(lua_State* L, ScriptMode mode, const BoundRef& ref) {
  // A kind's missing names are nil in its scripts: PRINTER can read the state but has no
  // set_state, and only AUTOMATE and INTERCEPT can submit pages. There is no default case, so a
  // new ScriptMode needs its own case here or it gets no group B functions.
  switch (mode) {
    case ScriptMode::WHENEVER:
      registerHostFunction(L, ref, "get_character_name", get_character_name);
      registerHostFunction(L, ref, "get_player_id", get_player_id);
      registerImportedFunction(L, "set_chat_state", setChatStateFunction(ref));
      registerImportedFunction(L, "get_chat_state", getChatStateFunction(ref));
      return;
    case ScriptMode::PROCESS:
      registerImportedFunction(L, "set_state", setStateFunction(ref));
      registerImportedFunction(L, "get_state", getStateFunction(ref));
      registerImportedFunction(L, "reset_fight_state", resetFightStateFunction(ref));
      registerHostFunction(L, ref, "get_api_itemid_info", get_api_itemid_info);
      return;
    case ScriptMode::PRINTER:
      registerImportedFunction(L, "get_state", getStateFunction(ref));
      registerImportedFunction(L, "reset_fight_state", resetFightStateFunction(ref));
      registerHostFunction(L, ref, "get_api_itemid_info", get_api_itemid_info);
      return;
    case ScriptMode::AUTOMATE:
    case ScriptMode::INTERCEPT:
      registerImportedFunction(L, "set_state", setStateFunction(ref));
      registerImportedFunction(L, "get_state", getStateFunction(ref));
      registerHostFunction(L, ref, "raw_submit_page", raw_submit_page);
      registerHostFunction(L, ref, "raw_async_submit_page", raw_async_submit_page);
      registerHostFunction(L, ref, "get_api_itemid_info", get_api_itemid_info);
      return;
  }
}

}  // namespace

std::string acceptedLatestVersion(std::string_view answer) {
  // The size is counted in bytes and the limit is inclusive: 100 pass, 101 give "?". Testing it
  // first also bounds the text that the regex has to scan.
  if (answer.size() > kLatestVersionMaxLength) return "?";
  // In this mode ^ and $ match at line ends, so "1.2.3" with a trailing newline passes and is
  // returned with that newline. "1.2 beta" fails on the space, and an empty answer fails because +
  // needs a character.
  if (qel::util::regexGroups("^[0-9A-Za-z.-]+$", answer, qel::util::RegexMode::NewlineSensitive).empty()) return "?";
  return std::string(answer);
}

void registerMainHostFunctions(lua_State* L, ScriptMode mode, const RefType& ref) {
  // One copy of the context for all the functions of this state.
  auto bound = std::make_shared<const RefType>(ref);
  registerGroupA(L, bound);
  registerGroupB(L, mode, bound);
  registerImportedFunction(L, "tavix_debug_print", std::function<Unit(std::string)>([bound](std::string text) {
                             // The timed work is empty: the call is made only for the log entry
                             // that carries the script's text.
                             logging::log_lua_timed(*bound, "tavix_debug_print: " + text, [] {});
                             return Unit{};
                           }));
}

}  // namespace tavix::lua
