// The log parser's run: its own state over a real log database, the six host functions, the JSON text
// of the script's last value, and the console lines and results of a failing script.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "lua/parse_log.hpp"
#include "lua_fixture.hpp"
#include "qel/util/json.hpp"
#include "qel/util/sqlite.hpp"
#include "qel/util/util.hpp"
#include "scripting/lua_modded/lua_modded.hpp"

namespace tavix::lua {
namespace {

using ascension_log::ParsedLogInfo;
using ascension_log::ParseLogResult;
using qel::util::Database;
using qel::util::runDbCommand;
using scripting::lua_modded::liveLuaStateCount;
using test::ConsoleCapture;
using test::LuaTestContext;

constexpr const char* kPageLoads =
    "CREATE TABLE pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, requestedurl "
    "TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

struct Row {
  int idx;
  std::string requested;
  std::optional<std::string> retrieved;
  std::optional<std::string> parameters;
  std::optional<std::string> pagetext;
};

// Rows 3, 5 and 9 and a few whose URLs exercise get_line_allparams.
const std::vector<Row> kRows = {
    {3, "/fight.php?a=1&b=2", "/fight.php", "[(\"b\",\"3\")]", "<p>three</p>"},
    {5, "/main.php?a=1&b=2", "/main.php", std::nullopt, std::nullopt},
    {9, "/x.php?a=1&b=2", "/y.php?a=2&c=4", "[(\"a\",\"5\")]", "nine"},
    {10, "?a=1", "/y.php?a=2", "not a printed list", "ten"},
    {11, "/has blank.php", "/ok.php", std::nullopt, "eleven"},
    {12, "/ok.php?a=1", std::nullopt, std::nullopt, "twelve"},
};

// JSON texts compared as values: the members of a converted Lua table come in the table's order.
::testing::AssertionResult sameJson(const std::string& actual, const std::string& expected) {
  if (nlohmann::json::parse(actual) == nlohmann::json::parse(expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual << " is not " << expected;
}

class ParseLog : public ::testing::Test {
 protected:
  void SetUp() override {
    statesBefore = liveLuaStateCount();
    db = Database::open(context.dir() + "/log.sqlite3");
    runDbCommand(db, kPageLoads, {});
    for (const Row& row : kRows) {
      runDbCommand(db,
                   "INSERT INTO pageloads(idx, time, sessionid, requestedurl, retrievedurl, parameters, pagetext) "
                   "VALUES (?1, '2026-01-01 00:00:00 UTC', 's', ?2, ?3, ?4, ?5);",
                   {std::to_string(row.idx), row.requested, row.retrieved, row.parameters, row.pagetext});
    }
  }
  void TearDown() override { EXPECT_EQ(liveLuaStateCount(), statesBefore); }

  ParseLogResult run(const std::string& script) {
    context.writeScript("scripts/parselog.lua", script);
    return runParseLogScript(db);
  }
  // The JSON text of `return {r = <expression>}`.
  std::string value(const std::string& expression) { return run("return {r = " + expression + "}").jsonText; }

  LuaTestContext context;
  Database db;
  std::int64_t statesBefore = 0;
};

TEST_F(ParseLog, TheLastValueBecomesTheJsonTextAndItsLengthIsPrinted) {
  for (const std::string script : {"return {a = 'x'}", "return 7, {a = 'x'}"}) {
    ConsoleCapture console;
    ParseLogResult result = run(script);
    EXPECT_EQ(result.jsonText, "{\"a\":\"x\"}") << script;
    EXPECT_FALSE(result.info.has_value());
    EXPECT_EQ(console.lines(), std::vector<std::string>{"json length: 9"}) << script;
  }
}

TEST_F(ParseLog, SetLogInfoKeepsTheLastRecordWithTheKeyDigested) {
  ParseLogResult result = run(
      "set_log_info(1, 'first', 1, 'k1')\n"
      "set_log_info(-42, 'Bob \"the\" B', 7, 'secret')\n"
      "return {}");
  ASSERT_TRUE(result.info.has_value());
  EXPECT_EQ(*result.info, (ParsedLogInfo{-42, "Bob \"the\" B", 7, qel::util::md5Hex("secret")}));
  EXPECT_EQ(result.info->logSecretKey, "5ebe2294ecd0e0f08eab7690d2a6ee69");  // MD5 of "secret"

  // Any integer and any text, the empty one too.
  result = run("set_log_info(0, '', -1, '') return {}");
  EXPECT_EQ(*result.info, (ParsedLogInfo{0, "", -1, "d41d8cd98f00b204e9800998ecf8427e"}));
}

TEST_F(ParseLog, AFailingScriptPrintsFourLinesAndYieldsNoTextButKeepsItsInfo) {
  struct Case {
    std::string script;
    std::string errorLine;
    bool hasInfo;
  };
  const std::vector<Case> cases = {
      {"set_log_info(5, 'Al', 2, 'k')\nerror('broke')", "lualog error: [string \"set_log_info(5, 'Al', 2, 'k')...\"]:2: broke", true},
      {"local = 1", "lualog error: attempt to call a string value", false},
  };
  for (const Case& c : cases) {
    ConsoleCapture console;
    ParseLogResult result = run(c.script);
    EXPECT_EQ(result.jsonText, "") << c.script;
    EXPECT_EQ(result.info.has_value(), c.hasInfo) << c.script;
    const std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 4u) << console.joined();
    EXPECT_EQ(lines[0], "lualog error!");
    EXPECT_EQ(lines[1], "lualog error, top = 2");
    EXPECT_EQ(lines[2], c.errorLine);
    EXPECT_EQ(lines[3].rfind("traceback: \nstack traceback:", 0), 0u) << lines[3];
  }
  EXPECT_EQ(*run("set_log_info(5, 'Al', 2, 'k') error('x')").info, (ParsedLogInfo{5, "Al", 2, qel::util::md5Hex("k")}));
}

TEST_F(ParseLog, AnErrorValueThatIsNotTextFailsTheRunAfterClosingTheState) {
  ConsoleCapture console;
  EXPECT_THROW(run("set_log_info(1, 'a', 2, 'k') error({})"), scripting::lua_modded::UserError);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"lualog error!", "lualog error, top = 2"}));
}

TEST_F(ParseLog, ALastValueWithoutJsonFormFailsAfterClosingTheState) {
  for (const std::string script : {"", "return print"}) {
    try {
      run(script);
      ADD_FAILURE() << "no failure for: " << script;
    } catch (const TavixException& e) {
      EXPECT_EQ(e.kind(), TavixException::Kind::LuaError) << script;
      EXPECT_NE(e.message().find("Unhandled type for lua_to_jsvalue: TFUNCTION"), std::string::npos) << e.message();
    }
    EXPECT_EQ(liveLuaStateCount(), statesBefore);
  }
}

TEST_F(ParseLog, AnErrorRaisedWhileTheLastValueIsConvertedFailsTheRunNotTheProcess) {
  try {
    run("return setmetatable({}, {__index = function() error('no index here') end})");
    ADD_FAILURE() << "no failure";
  } catch (const TavixException& e) {
    EXPECT_EQ(e.kind(), TavixException::Kind::LuaError);
    EXPECT_NE(e.message().find("no index here"), std::string::npos) << e.message();
  }
}

TEST_F(ParseLog, AMissingScriptFailsBeforeAnyStateIsMade) {
  EXPECT_THROW(runParseLogScript(db), std::system_error);
}

TEST_F(ParseLog, GetLogLinesListsEveryIdxInOrder) {
  EXPECT_EQ(value("get_log_lines()"), "{\"r\":[3,5,9,10,11,12]}");
  runDbCommand(db, "DELETE FROM pageloads;", {});
  EXPECT_EQ(value("#get_log_lines()"), "{\"r\":0}");
}

TEST_F(ParseLog, HostFunctionResults) {
  struct Case {
    std::string expression;
    std::string json;  // of {r = expression}; "[]" (the empty table) when it is nil
  };
  const std::vector<Case> cases = {
      // get_line_text: text, nil for no row, a NULL cell and the integer idx.
      {"get_line_text(3, 'pagetext')", "{\"r\":\"<p>three</p>\"}"},
      {"get_line_text(5, 'pagetext')", "[]"},
      {"get_line_text(4, 'pagetext')", "[]"},
      {"get_line_text(3, 'idx')", "[]"},
      {"get_line_text(3, 'requestedurl')", "{\"r\":\"/fight.php?a=1&b=2\"}"},
      {"get_line_text('3', 'time')", "{\"r\":\"2026-01-01 00:00:00 UTC\"}"},
      {"get_line_text(3, 'PageText')", "{\"r\":\"<p>three</p>\"}"},
      {"get_line_text(3.4, 'pagetext')", "{\"r\":\"<p>three</p>\"}"},
      // get_line_allparams: stored fields over the retrieved query over the requested query.
      {"get_line_allparams(3)", "{\"r\":{\"a\":\"1\",\"b\":\"3\"}}"},
      {"get_line_allparams(5)", "{\"r\":{\"a\":\"1\",\"b\":\"2\"}}"},
      {"get_line_allparams(9).a .. get_line_allparams(9).b .. get_line_allparams(9).c", "{\"r\":\"524\"}"},
      {"get_line_allparams(10).a", "{\"r\":\"2\"}"},
      {"get_line_allparams(4)", "[]"},
      // get_url_path
      {"get_url_path('/main.php?x=1')", "{\"r\":\"/main.php\"}"},
      {"get_url_path('?x=1')", "{\"r\":\"\"}"},
      {"get_url_path('http://h/a/b.php#f')", "{\"r\":\"/a/b.php\"}"},
      {"get_url_path('has blank')", "[]"},
      // "No value" is no result at all, not a nil result.
      {"select('#', get_line_text(4, 'pagetext')) + select('#', get_line_text(3, 'idx')) + "
       "select('#', get_line_allparams(4)) + select('#', get_url_path('a b'))",
       "{\"r\":0}"},
      // json_to_table
      {"json_to_table('[1.5,2]')", "{\"r\":[1.5,2]}"},
      {"json_to_table('{\"a\":[true]}').a[1]", "{\"r\":true}"},
  };
  for (const Case& c : cases) EXPECT_TRUE(sameJson(value(c.expression), c.json)) << c.expression;
}

TEST_F(ParseLog, HostFunctionFailuresReachTheScriptAsLuaErrors) {
  struct Case {
    std::string call;
    std::string error;
  };
  const std::string lead = "Tavix host exception in ";
  const std::vector<Case> cases = {
      {"get_line_text(nil, 'pagetext')", lead + "get_line_text: Lua error: Wrong paramater 1"},
      {"get_line_text(3)", lead + "get_line_text: Lua error: Wrong paramater 2"},
      {"get_line_text('3 OR 1=1', 'pagetext')", lead + "get_line_text: Lua error: Wrong paramater 1"},
      {"get_line_text(3, 'nocolumn')", lead + "get_line_text: Lua error: not a column of pageloads: \"nocolumn\""},
      // The column name never becomes SQL, however it is spelled.
      {"get_line_text(3, 'pagetext FROM pageloads; --')",
       lead + "get_line_text: Lua error: not a column of pageloads: \"pagetext FROM pageloads; --\""},
      {"get_line_text(3, '(SELECT pagetext)')", lead + "get_line_text: Lua error: not a column of pageloads: \"(SELECT pagetext)\""},
      {"get_line_text(3, 'pagetext\\0')", lead + "get_line_text: Lua error: not a column of pageloads: \"pagetext\\NUL\""},
      {"get_line_allparams(11)", lead + "get_line_allparams: Lua error: the row's requestedurl is not a URI: \"/has blank.php\""},
      {"get_line_allparams(12)", lead + "get_line_allparams: Lua error: the row's retrievedurl is not text"},
      {"get_line_allparams()", lead + "get_line_allparams: Lua error: Wrong paramater 1"},
      {"set_log_info(1, 'a', 2)", lead + "set_log_info: Lua error: Wrong paramater 4"},
      {"set_log_info('x', 'a', 2, 'k')", lead + "set_log_info: Lua error: Wrong paramater 1"},
      {"get_url_path({})", lead + "get_url_path: Lua error: Wrong paramater 1"},
  };
  for (const Case& c : cases) {
    ConsoleCapture console;
    EXPECT_EQ(value("select(2, pcall(function() return " + c.call + " end))"), "{\"r\":" + qel::util::dumpJson(Json(c.error)) + "}")
        << c.call;
    EXPECT_TRUE(test::anyLineContains(console.lines(), "ERROR: Lua error in ")) << c.call;
  }
  EXPECT_NE(value("select(2, pcall(json_to_table, ''))").find(lead + "json_to_table: Lua error: "), std::string::npos);
}

TEST_F(ParseLog, DatabaseErrorsReachTheScript) {
  runDbCommand(db, "ALTER TABLE pageloads RENAME TO other;", {});
  for (const std::string call : {"get_log_lines()", "get_line_text(3, 'pagetext')", "get_line_allparams(3)"}) {
    const std::string json = value("select(2, pcall(function() return " + call + " end))");
    EXPECT_NE(json.find("no such table: pageloads"), std::string::npos) << call << ": " << json;
  }
}

TEST_F(ParseLog, TheFixtureScriptReadsEveryRowAndLeavesTheLogUnchanged) {
  runDbCommand(db, "DELETE FROM pageloads WHERE idx >= 11;", {});
  runDbCommand(db, "UPDATE pageloads SET statusafter = ?1 WHERE idx = 5;",
               {"{\"status\":{\"name\":\"Bob\",\"playerid\":\"77\",\"ascensions\":\"2\"},\"inventory\":{}}"});
  db = Database();  // closed, so the file holds every change
  const std::string before = test::readFile(context.dir() + "/log.sqlite3");
  db = Database::open(context.dir() + "/log.sqlite3");
  context.useFixture("parselog.lua", "scripts/parselog.lua");
  ParseLogResult result = runParseLogScript(db);
  EXPECT_TRUE(sameJson(result.jsonText,
            "{\"turns\":[{\"row\":3,\"path\":\"/fight.php\",\"text\":\"<p>three</p>\"},"
            "{\"row\":5,\"path\":\"/main.php\"},"
            "{\"row\":9,\"path\":\"/x.php\",\"text\":\"nine\"},"
            "{\"row\":10,\"path\":\"\",\"text\":\"ten\"}]}"));
  EXPECT_EQ(result.info, (ParsedLogInfo{77, "Bob", 3, qel::util::md5Hex("the player's key")}));
  db = Database();
  EXPECT_EQ(test::readFile(context.dir() + "/log.sqlite3"), before);
}

}  // namespace
}  // namespace tavix::lua
