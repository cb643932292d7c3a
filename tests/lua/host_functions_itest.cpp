// The host functions of the main states: registration by kind, the functions that need no character
// state, the failure guard's texts and the Lua-log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "lua/host_functions.hpp"
#include "lua/runners.hpp"
#include "lua_fixture.hpp"
#include "support/fake_game_server.hpp"
#include "support/local_client.hpp"

namespace tavix::lua {
namespace {

using test::anyLineContains;
using test::ConsoleCapture;
using test::LuaTestContext;

// Evaluations in one test share the context's cached states, so a global set by one is still there
// for the next in the same mode. A test that needs a state with a changed context has to empty the
// cache first.
class HostFunctions : public ::testing::Test {
 protected:
  void SetUp() override { context.useFixture("eval.lua", "scripts/eval.lua"); }

  // Runs the code in the eval script's state of that kind: "true" or "false", then its results.
  std::string eval(const std::string& code, ScriptMode mode = ScriptMode::PRINTER) {
    return eval(context.ref, code, mode);
  }
  // Takes the context as an argument so that a test can pass an altered copy. Several Lua results
  // come back joined in the first script result: return 1, 2 gives true|1|2.
  std::string eval(const RefType& ref, const std::string& code, ScriptMode mode = ScriptMode::PRINTER) {
    RunOutcome out = runLuaScript(mode, "scripts/eval.lua", ref, [&](lua_State* L) { pushInputTable({}, code, {}, L); });
    if (auto* error = std::get_if<ErrorPair>(&out)) return "RUN ERROR: " + error->message;
    return std::get<ScriptResults>(out).at(0).value_or("?");
  }

  LuaTestContext context;
};

TEST_F(HostFunctions, EachKindGetsItsOwnGroup) {
  const char* names[] = {"get_inventory_counts", "get_status_info", "json_to_table", "table_to_json",
                         "simplexmldata_to_table", "get_fallback_choicespoilers", "get_pulverize_groups",
                         "get_current_tavix_version", "get_latest_tavix_version", "get_shutdown_secret_key",
                         "tavix_log_time_interval", "can_read_state", "list_custom_autoload_script_files",
                         "block_lua_scripting", "get_recipes", "get_character_name", "get_api_itemid_info",
                         "tavix_debug_print"};
  // The comma left after the last name is legal in a Lua table constructor. The script reports
  // names in this list's order, not in order of registration, so the expected texts follow the
  // array above.
  std::string code = "local out = {} for _, n in ipairs({";
  for (const char* name : names) code += std::string("'") + name + "',";
  code += "}) do if _G[n] ~= nil then out[#out + 1] = n end end return table.concat(out, ' ')";
  const std::string groupA =
      "get_inventory_counts get_status_info json_to_table table_to_json simplexmldata_to_table "
      "get_fallback_choicespoilers get_pulverize_groups get_current_tavix_version get_latest_tavix_version "
      "get_shutdown_secret_key tavix_log_time_interval can_read_state list_custom_autoload_script_files "
      "block_lua_scripting get_recipes ";
  EXPECT_EQ(eval(code, ScriptMode::WHENEVER), "true|" + groupA + "get_character_name tavix_debug_print");
  for (ScriptMode mode : {ScriptMode::PROCESS, ScriptMode::PRINTER, ScriptMode::AUTOMATE, ScriptMode::INTERCEPT}) {
    EXPECT_EQ(eval(code, mode), "true|" + groupA + "get_api_itemid_info tavix_debug_print") << scriptModeName(mode);
  }
  // The function is a callable userdata, so a script that tests for type 'function' does not
  // recognise it.
  EXPECT_EQ(eval("return type(get_status_info)"), "true|userdata");
}

TEST_F(HostFunctions, FunctionsWithoutArguments) {
  // select('#', ...) counts the results, which tells no result from a single nil. The blocking
  // call comes last, and its effect is read from the context after the loop.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"return get_current_tavix_version()", "true|3.9-2-devidevo"},
      {"return get_shutdown_secret_key()", "true|0123456789abcdef0123456789abcdef"},
      {"return can_read_state()", "true|true"},
      {"return select('#', block_lua_scripting())", "true|0"},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(eval(code), expected) << code;
  EXPECT_TRUE(refLuaScriptingBlocked(context.ref).get());
}

// The guard's text has two forms: a host exception puts its message after a colon, while a Lua
// argument error puts it in parentheses and is logged as Lua IOerror. The texts are compared
// whole, so the spelling paramater has to match.
TEST_F(HostFunctions, TheGuardNamesTheFunctionOnTheConsoleAndInTheScript) {
  ConsoleCapture console;
  EXPECT_EQ(eval("return json_to_table()"), "false|Tavix host exception in json_to_table: Lua error: Wrong paramater 1");
  EXPECT_EQ(eval("return tavix_log_time_interval({}, print)"),
            "false|Tavix host exception in tavix_log_time_interval (bad argument #1 to 'tostring' (string expected))");
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 "ERROR: Lua error in json_to_table: Lua error: Wrong paramater 1",
                                 "ERROR: Lua IOerror in tavix_log_time_interval: bad argument #1 to 'tostring' (string "
                                 "expected)"}));
}

TEST_F(HostFunctions, TavixLogTimeIntervalTimesTheFunctionAndPassesItsResults) {
  ConsoleCapture console;
  EXPECT_EQ(eval("return tavix_log_time_interval('step', function() return 1, 2 end)"), "true|1|2");
  // Level 0 keeps error from adding the chunk name and line, so the message is just inner.
  std::string failed = eval("return tavix_log_time_interval('bad', function() error('inner', 0) end)");
  EXPECT_EQ(failed, "false|Tavix host exception in tavix_log_time_interval: Lua error: inner");
  EXPECT_EQ(eval("return tavix_log_time_interval('alone')"),
            "false|Tavix host exception in tavix_log_time_interval: Lua error: tavix_log_time_interval: no function to "
            "call");
  auto timing = context.timingLines();
  // The function that fails gets its closing line too, not just the one that returns.
  for (const char* step : {">] lua:step", "<] lua:step (", ">] lua:bad", "<] lua:bad ("}) {
    EXPECT_TRUE(anyLineContains(timing, step)) << step;
  }
  // A call without a function fails before its timing starts, so it leaves no line.
  EXPECT_FALSE(anyLineContains(timing, "lua:alone"));
}

TEST_F(HostFunctions, RawCallsAreTimedInTheLuaLogOnlyWhenTheySucceed) {
  ConsoleCapture console;
  // json_to_table('x') fails and ends this chunk, so the debug print needs an evaluation of its
  // own. The failed call must leave no line in the log.
  eval("get_current_tavix_version() json_to_table('x') ");
  eval("tavix_debug_print('hello')");
  std::vector<std::string> messages;
  for (const auto& line : context.luaLogLines()) messages.push_back(line.substr(line.find("] ") + 2));
  EXPECT_EQ(messages, (std::vector<std::string>{"get_current_tavix_version", "tavix_debug_print: hello"}));
}

TEST_F(HostFunctions, StatusInventoryAndCharacterName) {
  // Counts may be texts or numbers and come back as whole numbers: "3" gives 3 and 1.5 gives 2.
  // Their keys turn from text to number, hence t[25]. In the flags list null leaves a gap, so the
  // value 3 stays at index 3.
  context.statusAnswer->set(Json::parse(
      R"({"status":{"name":"Hero","flags":[true,null,3]},"inventory":{"25":"3","1438":2,"7":1.5}})"));
  EXPECT_EQ(eval("local t = get_inventory_counts() return t[25], t[1438], t[7]"), "true|3|2|2");
  EXPECT_EQ(eval("local s = get_status_info() return s.name, s.flags[1], s.flags[2], s.flags[3]"),
            "true|Hero|true|nil|3");
  EXPECT_EQ(eval("return get_character_name()", ScriptMode::WHENEVER), "true|Hero");
  context.ref.refProcessing.statusFunction = [](const RefType&) {
    // The status function itself succeeds; the exception comes when the action it returned is run.
    return StatusAction([]() -> StatusAnswer { throw NotLoggedInException(); });
  };
  ConsoleCapture console;
  // A state made before keeps its context; a new state gets the failing status.
  context.ref.refOther.sessionData.luaStateCache.set({});
  EXPECT_EQ(eval("return get_status_info()"), "false|Tavix host exception in get_status_info: Not logged in");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"ERROR: Lua error in get_status_info: Not logged in"});
}

TEST_F(HostFunctions, ItemInfoIsRequestedAtOnceAndReadByItsCallback) {
  // The request function copies these shared pointers, so the test still sees the requests and can
  // change the body between evaluations.
  auto requested = std::make_shared<std::vector<std::string>>();
  auto body = std::make_shared<std::string>("{\"name\":\"hat\",\"power\":10}");
  context.ref.refProcessing.requestFunction = [requested, body](const RefType&, const Uri& uri,
                                                                const std::optional<FormFields>& fields, bool refresh) {
    EXPECT_FALSE(fields.has_value());
    EXPECT_FALSE(refresh);
    requested->push_back(uri.text());
    Page page{*body, Uri::parse("http://127.0.0.1/api.php?x"), {}};
    return std::make_pair(FetchAction([page] { return page; }), StatusAction([] { return std::make_shared<const Json>(); }));
  };
  // One request serves both calls of the callback, and arguments passed to it make no difference.
  EXPECT_EQ(eval("local cb = get_api_itemid_info('42') local a, b = cb(), cb(1, 2) return type(cb), a.name, b.power"),
            "true|userdata|hat|10");
  ASSERT_EQ(requested->size(), 1u);
  EXPECT_EQ(requested->at(0), "/api.php?what=item&for=tavix+3.9-2-devidevo+by+Ostrik&format=json&id=42");
  ConsoleCapture console;
  EXPECT_EQ(eval("return get_api_itemid_info({})"),
            "false|Tavix host exception in get_api_itemid_info: Lua error: Wrong paramater 1");
  *body = "not json";
  // The request goes through, and the body fails to read when the callback runs, so the message
  // names get_api_itemid_info_callback. Just the start is compared, which leaves the parser's own
  // wording open.
  std::string failed = eval("local cb = get_api_itemid_info(7) return cb()");
  EXPECT_EQ(failed.rfind("false|Tavix host exception in get_api_itemid_info_callback: Error loading API: ", 0), 0u)
      << failed;
}

TEST_F(HostFunctions, CustomAutoloadScriptsInListingOrder) {
  std::filesystem::create_directories(context.dir() + "/scripts/custom-autoload");
  // The name must end in .lua in lower case, so b.LUA and c.lua.bak are left out.
  for (const char* name : {"a.lua", "b.LUA", "c.lua.bak", "d.lua"}) {
    test::writeFile(context.dir() + "/scripts/custom-autoload/" + name, "");
  }
  std::string listed = eval("local t = list_custom_autoload_script_files() return #t, t[1], t[2]");
  // Directory listings come in no fixed order, so both orders pass.
  EXPECT_TRUE(listed == "true|2|a.lua|d.lua" || listed == "true|2|d.lua|a.lua") << listed;
}

TEST_F(HostFunctions, ACachedStateKeepsTheContextThatMadeIt) {
  // The first evaluation makes and caches the WHENEVER state while the flag is false. The copied
  // context reaches that same state, so its own flag of true is not seen.
  context.ref.refStateLoaded = false;
  EXPECT_EQ(eval("return can_read_state()", ScriptMode::WHENEVER), "true|false");
  RefType later = context.ref;
  later.refStateLoaded = true;
  EXPECT_EQ(eval(later, "return can_read_state()", ScriptMode::WHENEVER), "true|false");
}

// The traceback global is what the error handler of the program's own call of the script leaves: an
// error that the script catches, a host function's included, never sets it.
TEST_F(HostFunctions, TheTracebackIsLeftOnlyByAnErrorThatEndsTheScriptsCall) {
  // This has to run before the failing code below, because the global stays in the cached state
  // once it is set.
  EXPECT_EQ(eval("pcall(error, 'caught')\n"
                 "pcall(json_to_table, 'not json')\n"
                 "pcall(tavix_log_time_interval, 'step', function() error('inner') end)\n"
                 "return tostring(tavix_debug_traceback)"),
            "true|nil");
  // Code that does not compile fails the eval script's assert, outside its pcall.
  EXPECT_EQ(eval("this is not Lua").rfind("RUN ERROR: ", 0), 0u);
  // Depends on running in the same cached state as the failed evaluation, where the global was
  // left.
  const std::string after = eval("return tavix_debug_traceback");
  EXPECT_EQ(after.rfind("true|\nstack traceback:", 0), 0u) << after;
  EXPECT_NE(after.find("in function 'assert'"), std::string::npos) << after;
}

TEST_F(HostFunctions, LatestVersionFromTheLogServer) {
  test::FakeGameServer logServer;
  auto answer = std::make_shared<Cell<std::string>>();
  logServer.route("/tavix/latest-version", [answer](const test::RecordedRequest&) {
    test::FakeResponse response;
    response.body = answer->get();
    return response;
  });
  test::ScopedEnv env("TAVIX_LOG_SERVER", logServer.baseUri());
  const std::string html = "<html>\nabc.def\n</html>";
  // An accepted answer is passed on unchanged, line feeds included; otherwise the script gets ?.
  // 100 characters are accepted and 101 are not. The html text passes because its middle line,
  // abc.def, has the form of a version.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3.9-3", "3.9-3"}, {"3.9-3\n", "3.9-3\n"}, {"", "?"}, {"3.9 beta", "?"},
      {std::string(101, '1'), "?"}, {std::string(100, '1'), std::string(100, '1')}, {html, html},
  };
  for (const auto& [body, seen] : cases) {
    answer->set(body);
    EXPECT_EQ(eval("return get_latest_tavix_version()"), "true|" + seen) << body;
  }
  auto requests = logServer.requestsTo("/tavix/latest-version");
  // Stops the test on a mismatch, before requests[0] could reach into an empty list.
  ASSERT_EQ(requests.size(), cases.size());  // nothing is cached
  EXPECT_EQ(requests[0].header("User-Agent"), "tavix/3.9-2-devidevo");
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
}

// A request that cannot connect raises an error in the script, unlike an answer of the wrong form,
// which yields ?.
TEST_F(HostFunctions, LatestVersionRequestThatFailsFailsTheCall) {
  const test::ReservedPort closed;
  test::ScopedEnv env("TAVIX_LOG_SERVER", "http://127.0.0.1:" + std::to_string(closed.number()));
  ConsoleCapture console;
  std::string out = eval("return get_latest_tavix_version()");
  EXPECT_EQ(out.rfind("false|Tavix host exception in get_latest_tavix_version: ", 0), 0u) << out;
}

// One matching line is enough for the whole text to be returned, so 1.0 carries the second line,
// 2.0 x, along with it. With no matching line, or just empty ones, the result is ?.
TEST(LatestVersionRule, LengthFirstThenOneMatchingLine) {
  EXPECT_EQ(acceptedLatestVersion("1.0\n2.0 x"), "1.0\n2.0 x");
  EXPECT_EQ(acceptedLatestVersion("a b\nc d"), "?");
  EXPECT_EQ(acceptedLatestVersion("\n"), "?");
}

}  // namespace
}  // namespace tavix::lua
