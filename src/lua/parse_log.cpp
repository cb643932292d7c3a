#include "lua/parse_log.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lua/call_outcome.hpp"
#include "lua/host_call.hpp"
#include "lua/json_xml.hpp"
#include "lua/lua_state.hpp"
#include "platform/console.hpp"
#include "qel/util/json.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/util.hpp"

namespace tavix::lua {

using ascension_log::ParsedLogInfo;
using ascension_log::ParseLogResult;
using platform::consoleLine;
using scripting::lua_modded::tostring;
using scripting::lua_modded::newLuaState;
using scripting::lua_modded::pushHostText;

namespace {

constexpr const char* kScriptPath = "scripts/parselog.lua";

// The columns of table pageloads. A script's column name only selects one of these statements; its
// text never becomes part of the SQL.
struct ColumnQuery {
  const char* column;
  const char* statement;
};
constexpr std::array<ColumnQuery, 11> kColumnQueries{{
    {"idx", "SELECT idx FROM pageloads WHERE idx = ?1;"},
    {"time", "SELECT time FROM pageloads WHERE idx = ?1;"},
    {"statusbefore", "SELECT statusbefore FROM pageloads WHERE idx = ?1;"},
    {"statusafter", "SELECT statusafter FROM pageloads WHERE idx = ?1;"},
    {"statebefore", "SELECT statebefore FROM pageloads WHERE idx = ?1;"},
    {"stateafter", "SELECT stateafter FROM pageloads WHERE idx = ?1;"},
    {"sessionid", "SELECT sessionid FROM pageloads WHERE idx = ?1;"},
    {"requestedurl", "SELECT requestedurl FROM pageloads WHERE idx = ?1;"},
    {"parameters", "SELECT parameters FROM pageloads WHERE idx = ?1;"},
    {"retrievedurl", "SELECT retrievedurl FROM pageloads WHERE idx = ?1;"},
    {"pagetext", "SELECT pagetext FROM pageloads WHERE idx = ?1;"},
}};

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// One statement of a host call: prepared here, finalized however the call ends.
class Query {
 public:
  Query(sqlite3* db, const char* sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    stmt_.reset(raw);
    if (rc != SQLITE_OK) fail();
  }
  void bindRow(std::int64_t row) {
    if (sqlite3_bind_int64(stmt_.get(), 1, row) != SQLITE_OK) fail();
  }
  // True at a row, false when done.
  bool step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail();
    return false;
  }
  // The cell when it holds text, absent for NULL and every other type.
  std::optional<std::string> text(int column) const {
    if (sqlite3_column_type(stmt_.get(), column) != SQLITE_TEXT) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
  }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

 private:
  [[noreturn]] void fail() const { throw std::runtime_error(sqlite3_errmsg(db_)); }
  sqlite3* db_;
  Statement stmt_;
};

bool sameColumnName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Column names are matched as the database matches them, ignoring ASCII letter case.
const ColumnQuery& columnQuery(const std::string& column) {
  for (const ColumnQuery& query : kColumnQueries)
    if (sameColumnName(query.column, column)) return query;
  throw LuaError("not a column of pageloads: " + qel::util::showText(column));
}

Uri urlOfRow(const std::optional<std::string>& url, const char* column) {
  if (!url) throw LuaError(std::string("the row's ") + column + " is not text");
  std::optional<Uri> parsed = Uri::tryParse(*url);
  if (!parsed) throw LuaError(std::string("the row's ") + column + " is not a URI: " + qel::util::showText(*url));
  return *parsed;
}

void appendQueryPairs(FormFields& pairs, const Uri& url) {
  if (std::optional<FormFields> query = qel::util::uriParams(url))
    pairs.insert(pairs.end(), query->begin(), query->end());
}

// get_log_lines(): pushes one table of every idx, in the database's order.
int getLogLines(sqlite3* db, lua_State* L) {
  std::vector<std::int64_t> rows;
  {
    Query query(db, "SELECT idx FROM pageloads;");
    while (query.step()) rows.push_back(query.integer(0));
  }
  lua_createtable(L, static_cast<int>(rows.size()), 0);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    lua_pushnumber(L, static_cast<lua_Number>(rows[k]));
    lua_rawseti(L, -2, static_cast<int>(k + 1));
  }
  return 1;
}

// get_line_text(row, column): pushes the cell's text, or nothing.
int getLineText(sqlite3* db, lua_State* L) {
  const std::int64_t row = readArgument<std::int64_t>(L, 1);
  const std::string column = readArgument<std::string>(L, 2);
  std::optional<std::string> text;
  {
    Query query(db, columnQuery(column).statement);
    query.bindRow(row);
    if (query.step()) text = query.text(0);
  }
  if (!text) return 0;
  pushHostText(L, *text);
  return 1;
}

// get_line_allparams(row): pushes one table of the row's request parameters, or nothing.
int getLineAllparams(sqlite3* db, lua_State* L) {
  const std::int64_t row = readArgument<std::int64_t>(L, 1);
  FormFields pairs;
  {
    Query query(db, "SELECT requestedurl, retrievedurl, parameters FROM pageloads WHERE idx = ?1;");
    query.bindRow(row);
    if (!query.step()) return 0;
    const Uri requested = urlOfRow(query.text(0), "requestedurl");
    const Uri retrieved = urlOfRow(query.text(1), "retrievedurl");
    appendQueryPairs(pairs, requested);
    appendQueryPairs(pairs, retrieved);
    if (std::optional<std::string> stored = query.text(2)) {
      if (auto fields = qel::util::readMaybe<FormFields>(*stored)) pairs.insert(pairs.end(), fields->begin(), fields->end());
    }
  }
  // Later pairs win: stored form fields over the retrieved URL's query over the requested URL's.
  lua_newtable(L);
  setTableFields(L, pairs);
  return 1;
}

// get_url_path(url): pushes the path of the URI reference, or nothing when it does not parse.
int getUrlPath(lua_State* L) {
  std::optional<Uri> url = Uri::tryParse(readArgument<std::string>(L, 1));
  if (!url) return 0;
  pushHostText(L, url->path());
  return 1;
}

// set_log_info(player id, character name, ascension, secret key): replaces the run's record.
int setLogInfo(const std::shared_ptr<std::optional<ParsedLogInfo>>& cell, lua_State* L) {
  ParsedLogInfo info;
  info.logPlayerId = readArgument<std::int64_t>(L, 1);
  info.logCharacterName = readArgument<std::string>(L, 2);
  info.logAscension = readArgument<std::int64_t>(L, 3);
  info.logSecretKey = qel::util::md5Hex(readArgument<std::string>(L, 4));
  *cell = std::move(info);
  return 0;
}

struct Conversion {
  Json value;
  std::exception_ptr failure;
};

// Run by lua_pcall with the script's value at 1 and the Conversion at 2. The conversion reads tables
// with lua_gettable, so a metamethod of the script's may run and raise a Lua error: outside a protected
// call that would end the process.
int convertResult(lua_State* L) {
  auto* conversion = static_cast<Conversion*>(lua_touserdata(L, 2));
  lua_settop(L, 1);
  try {
    conversion->value = lua_to_jsvalue(L);
  } catch (const std::exception&) {
    conversion->failure = std::current_exception();
  }
  return 0;
}

// The value on top of the stack as JSON (popped); a value without JSON form raises LuaError.
Json resultJson(lua_State* L) {
  Conversion conversion;
  lua_pushcfunction(L, convertResult);
  lua_insert(L, -2);
  lua_pushlightuserdata(L, &conversion);
  if (lua_pcall(L, 2, 0, 0) != 0) {
    const std::string message = lua_isstring(L, -1) != 0 ? tostring(L, -1) : "error converting the script's value";
    throw LuaError(message);
  }
  if (conversion.failure) std::rethrow_exception(conversion.failure);
  return std::move(conversion.value);
}

}  // namespace

ParseLogResult runParseLogScript(qel::util::Database& db) {
  const std::string text = readScriptFile(kScriptPath);
  LuaStatePtr state = newLuaState();
  lua_State* L = state.get();
  sqlite3* handle = db.handle();
  auto info = std::make_shared<std::optional<ParsedLogInfo>>();
  const int setupStatus = protectedSetup(L, [&](lua_State* S) {
    luaL_openlibs(S);
    setRawGlobal(S, "json_to_table", json_to_table);
    setRawGlobal(S, "get_log_lines", [handle](lua_State* C) { return getLogLines(handle, C); });
    setRawGlobal(S, "get_line_text", [handle](lua_State* C) { return getLineText(handle, C); });
    setRawGlobal(S, "get_line_allparams", [handle](lua_State* C) { return getLineAllparams(handle, C); });
    setRawGlobal(S, "set_log_info", [info](lua_State* C) { return setLogInfo(info, C); });
    setRawGlobal(S, "get_url_path", getUrlPath);
  });
  if (auto failure = callFailure(L, setupStatus, LuaCallPhase::ParseLogSetup)) throw InternalError(failure->message);
  installErrorHandler(L);
  // A script that does not compile leaves its message in the place of the function; calling that
  // fails below like any script error.
  luaL_loadstring(L, text.c_str());

  ParseLogResult result;
  const int status = lua_pcall(L, 0, LUA_MULTRET, 1);
  if (!callFailure(L, status, LuaCallPhase::ParseLogRun)) {
    result.jsonText = qel::util::dumpJson(resultJson(L));
    consoleLine("json length: " + std::to_string(result.jsonText.size()));
  }
  state.reset();
  result.info = *info;
  return result;
}

}  // namespace tavix::lua
