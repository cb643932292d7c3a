// The host functions of the character state, the chat state, the player id and the request parameters,
// called from scripts against a real state database, real chat state files and a fake game server.
#include "lua/state_functions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "lua/runners.hpp"
#include "lua_fixture.hpp"
#include "qel/util/printed_value.hpp"
#include "state/state_store.hpp"
#include "state/state_test_context.hpp"
#include "support/deadline.hpp"

namespace tavix::lua {
namespace {

using test::ConsoleCapture;
using test::StateTestContext;

// Runs pieces of Lua code in states of a chosen kind and compares the results as one text. The
// code travels in the text field of the input table, and the eval.lua fixture executes it, so a
// test needs no script file of its own.
class StateFunctions : public ::testing::Test {
 protected:
  StateFunctions() {
    // The directory must exist before the fixture is copied into it. The three names give the
    // concurrency test separate scripts with the same behaviour.
    std::filesystem::create_directories(context.file("scripts"));
    for (const char* script : {"scripts/eval.lua", "scripts/chat.lua", "scripts/sendchat.lua"})
      test::writeFile(context.file(script), test::fixtureScript("eval.lua"));
    state::loadLocalState(context.ref);
  }
  // The destructor body runs before the context member is destroyed, so the cached Lua states are
  // let go while the rest of the context still exists.
  ~StateFunctions() override { context.ref.refOther.sessionData.luaStateCache.set({}); }

  // Runs the code in a state of that kind: "true" or "false", then its results, "|"-joined.
  std::string eval(const std::string& code, ScriptMode mode = ScriptMode::PROCESS,
                   const std::string& script = "scripts/eval.lua") {
    return eval(context.ref, code, mode, script);
  }
  // Static, with the context passed in, so that a test can use a changed copy of it and a detached
  // thread can call it without touching the test object.
  static std::string eval(const RefType& ref, const std::string& code, ScriptMode mode,
                          const std::string& script = "scripts/eval.lua") {
    RunOutcome out = runLuaScript(mode, script, ref, [&](lua_State* L) { pushInputTable({}, code, {}, L); });
    // This prefix marks a failure of the run itself. An error in the evaluated code arrives as a
    // normal result that begins with "false".
    if (auto* error = std::get_if<ErrorPair>(&out)) return "RUN ERROR: " + error->message;
    // The "?" shows a first result that is not text, which no expected value contains.
    return std::get<ScriptResults>(out).at(0).value_or("?");
  }
  std::string chatFile() const { return context.file("state/chat-Hero.state"); }

  StateTestContext context;
};

TEST_F(StateFunctions, EachKindGetsItsStateFunctions) {
  // The names are tried in the order of the list, so the output order is fixed; walking _G with
  // pairs would give no defined order. The printer, for example, lacks set_state but has
  // get_state.
  const std::string code =
      "local out = {} for _, n in ipairs({'set_state', 'get_state', 'reset_fight_state', 'get_player_id', "
      "'set_chat_state', 'get_chat_state', 'parse_request_param_string'}) do "
      "if _G[n] ~= nil then out[#out + 1] = n end end return table.concat(out, ' ')";
  const std::vector<std::pair<ScriptMode, std::string>> cases = {
      {ScriptMode::WHENEVER, "get_player_id set_chat_state get_chat_state parse_request_param_string"},
      {ScriptMode::PROCESS, "set_state get_state reset_fight_state parse_request_param_string"},
      {ScriptMode::PRINTER, "get_state reset_fight_state parse_request_param_string"},
      {ScriptMode::AUTOMATE, "set_state get_state parse_request_param_string"},
      {ScriptMode::INTERCEPT, "set_state get_state parse_request_param_string"},
  };
  for (const auto& [mode, names] : cases) EXPECT_EQ(eval(code, mode), "true|" + names) << scriptModeName(mode);
}

TEST_F(StateFunctions, BeforeTheStateIsAvailableEveryCallFailsWithTheLoadMessage) {
  // Works on a copy, so the flag stays set in the fixture's own context.
  RefType withoutState = context.ref;
  withoutState.refStateLoaded = false;
  // The first "true" says that the code ran, the "false" is from pcall. The stateset 'nonsense'
  // gets the load message too, which shows that availability is checked before the stateset's
  // name. The state's name appears in the message without escaping its quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"return pcall(get_state, 'nonsense', 'hp')",
       "true|false|Lua error: Error: Trying to get state \"hp\" before state is available."},
      {"return pcall(get_state, 'day', 'say \"hi\"')",
       "true|false|Lua error: Error: Trying to get state \"say \"hi\"\" before state is available."},
      {"return pcall(set_state, 'character', 'hp', '1')",
       "true|false|Lua error: Error: Trying to set state \"hp\" before state is available."},
  };
  // The automate kind is used because it holds both get_state and set_state.
  for (const auto& [code, expected] : cases) EXPECT_EQ(eval(withoutState, code, ScriptMode::AUTOMATE), expected);
}

TEST_F(StateFunctions, StatesetsAreCheckedExactlyBeforeTheStore) {
  // Names are compared with case, so 'Day' is refused although 'day' works. 'character' is refused
  // for writing, and a quote inside the stateset's name is escaped in the message, unlike the
  // state's name in the test above.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"return pcall(get_state, 'request', 'x')", "true|false|Lua error: cannot read stateset \"request\""},
      {"return pcall(get_state, 'Day', 'x')", "true|false|Lua error: cannot read stateset \"Day\""},
      {"return pcall(get_state, 'a\"b', 'x')", "true|false|Lua error: cannot read stateset \"a\\\"b\""},
      {"return pcall(set_state, 'character', 'x', '1')", "true|false|Lua error: cannot write to stateset \"character\""},
      {"return pcall(set_state, 'Day', 'x', '1')", "true|false|Lua error: cannot write to stateset \"Day\""},
      {"return pcall(set_state, 'request', 'x', '1')", "true|false|Lua error: cannot write to stateset \"request\""},
  };
  // The snapshot shows that the refused writes left the loaded state unchanged.
  const auto before = context.loaded();
  for (const auto& [code, expected] : cases) EXPECT_EQ(eval(code), expected) << code;
  EXPECT_EQ(context.loaded(), before);
}

TEST_F(StateFunctions, ScriptsReadAndWriteTheStore) {
  // The order matters, since all cases share one store: the fourth reads what the third wrote, and
  // the last one clears it. A fight value is also visible in the day set as "fight.x", and an
  // unset name reads as an empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"return get_state('session', 'character')", "true|Hero"},
      {"return get_state('day', 'unset')", "true|"},
      {"return set_state('fight', 'x', '1')", "true|nil"},
      {"return get_state('day', 'fight.x'), get_state('fight', 'x')", "true|1|1"},
      {"set_state('day', 'y', '2') set_state('day', 'y', '') return get_state('day', 'y')", "true|"},
      {"set_state('ascension', 'a', 'v') return get_state('ascension', 'a')", "true|v"},
      {"reset_fight_state() return get_state('fight', 'x')", "true|"},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(eval(code), expected) << code;
  EXPECT_EQ(context.db.query("SELECT name, value FROM ascension_12;"), (test::DbRows{{"a", "v"}}));
  // Nothing is left in the day table: writing an empty text removed y, and the fight reset removed
  // fight.x, which is kept in the same set.
  EXPECT_TRUE(context.db.query("SELECT name FROM day_12_3;").empty());
  // A printer reads what the processing wrote.
  EXPECT_EQ(eval("return get_state('ascension', 'a')", ScriptMode::PRINTER), "true|v");
}

TEST_F(StateFunctions, RequestParameterTextsAreReadAsAListOfPairs) {
  // The count comes first so that an empty list ("n=0") differs from a text that could not be read
  // ("nil"). A pair of two empty texts shows as a lone "=".
  const std::string show =
      "local t = parse_request_param_string(...) if t == nil then return 'nil' end "
      "local out = {'n=' .. #t} for i, e in ipairs(t) do out[#out + 1] = e.key .. '=' .. e.value end "
      "return table.concat(out, ',')";
  auto run = [&](const std::string& text) {
    // showText turns the text into a quoted literal, so quotes and line feeds inside it survive
    // being pasted into the Lua code.
    return eval("return (function(...) " + show + " end)(" + qel::util::showText(text) + ")");
  };
  // The whole text has to be a list of text pairs. Leading spaces and one final line feed are
  // accepted; a second line feed, a second list or an unquoted number makes the result nil. A
  // repeated key keeps both entries in order.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "true|n=0"},
      {"", "true|nil"},
      {R"([("a","1"),("a","2"),("","")])", "true|n=3,a=1,a=2,="},
      {"  [(\"k\",\"v w\")]\n", "true|n=1,k=v w"},
      {"[][]", "true|nil"},
      {"[(\"a\",\"1\")]\n\n", "true|nil"},
      {"[(\"a\",1)]", "true|nil"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(run(text), expected) << text;
  // An unreadable text gives no value at all. The comparison with nil above cannot tell that from
  // a returned nil, but select counts it as 0.
  EXPECT_EQ(eval("return select('#', parse_request_param_string('x'))"), "true|0");
  ConsoleCapture console;
  EXPECT_EQ(eval("return pcall(parse_request_param_string)"),
            "true|false|Tavix host exception in parse_request_param_string: Lua error: Wrong paramater 1");
}

TEST_F(StateFunctions, ChatStateLivesInItsFile) {
  ConsoleCapture console;
  // Reading before the file exists gives an empty text and a console line, and must not create the
  // file. The first write does that.
  EXPECT_EQ(eval("return get_chat_state('a')", ScriptMode::WHENEVER), "true|");
  EXPECT_TRUE(console.waitForLine("State file chat-Hero.state does not already exist."));
  EXPECT_FALSE(std::filesystem::exists(chatFile()));
  EXPECT_EQ(eval("return set_chat_state('a', '1')", ScriptMode::WHENEVER), "true|nil");
  EXPECT_EQ(test::readFile(chatFile()), "fromList [(\"a\",\"1\")]\n");
  // An empty value stays in the file as an entry, unlike set_state, where writing an empty text
  // removes the row.
  EXPECT_EQ(eval("set_chat_state('a', '') return get_chat_state('a')", ScriptMode::WHENEVER), "true|");
  EXPECT_EQ(test::readFile(chatFile()), "fromList [(\"a\",\"\")]\n");
  // Quotes, backslashes, line feeds and bytes 128-255 survive the file.
  EXPECT_EQ(eval("local v = 'q\"\\\\\\n' .. string.char(128, 200, 255) set_chat_state('v', v) "
                 "return get_chat_state('v') == v",
                 ScriptMode::WHENEVER),
            "true|true");
}

// Each write changes one entry of a file that holds them all. If two scripts could read the same
// old content and then both write, one entry would be lost and the final count would fall short.
TEST_F(StateFunctions, ConcurrentChatScriptsKeepEachOthersChanges) {
  constexpr int kWrites = 25;
  ConsoleCapture console;  // the write progress lines
  // The context and the texts are captured by value because the work runs on a detached thread,
  // which may outlive this scope if waiting for it fails.
  auto writer = [r = context.ref](const std::string& script, const std::string& prefix) {
    return test::startDetached([r, script, prefix] {
      for (int i = 0; i < kWrites; ++i)
        eval(r, "set_chat_state('" + prefix + std::to_string(i) + "', 'x')", ScriptMode::WHENEVER, script);
    });
  };
  // Both writers are started before either is awaited; otherwise they would run one after the
  // other and test nothing. Their prefixes keep the keys apart, c0 to c24 and s0 to s24.
  auto chat = writer("scripts/chat.lua", "c");
  auto sendchat = writer("scripts/sendchat.lua", "s");
  chat.await("the chat script's writes", std::chrono::seconds(30));
  sendchat.await("the sendchat script's writes", std::chrono::seconds(30));
  // Lua's for loop includes its upper bound, hence kWrites - 1. With 25 writes from each script
  // the count must be 50.
  EXPECT_EQ(eval("local n = 0 for _, p in ipairs({'c', 's'}) do for i = 0, " + std::to_string(kWrites - 1) +
                     " do if get_chat_state(p .. i) == 'x' then n = n + 1 end end end return n",
                 ScriptMode::WHENEVER),
            "true|" + std::to_string(2 * kWrites));
}

TEST_F(StateFunctions, PlayerIdComesFromTheWhoisAnswer) {
  // The route is registered once with a copy of the cell, yet sees each page set later, because
  // copies of a Cell share one value.
  Cell<std::string> answer;
  context.server.route("/submitnewchat.php",
                       [answer](const test::RecordedRequest&) { return test::FakeResponse::html(answer.get()); });
  const std::string link = "<a target=mainpane href=\"showplayer.php?who=0123\">";
  // The id is read as a number, so "0123" becomes 123. A page without a link and a page with two
  // both give -1: the answer must name exactly one player.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<b>" + link + "Someone</a></b>", "true|123"},
      {"no such player", "true|-1"},
      {link + link, "true|-1"},
  };
  for (const auto& [page, expected] : cases) {
    answer.set(page);
    EXPECT_EQ(eval("return get_player_id('Some One')", ScriptMode::WHENEVER), expected) << page;
  }
  auto requests = context.server.requestsTo("/submitnewchat.php");
  // Three calls for the same name made three requests, so an earlier answer is not reused.
  ASSERT_EQ(requests.size(), 3u);
  // The query is decoded before comparing, so the check does not depend on how the space in the
  // name or the slash was encoded.
  EXPECT_EQ(qel::util::decodeFormData(requests[0].query),
            (FormFields{{"pwd", "0123pwd"}, {"graf", "/whois Some One"}}));
  ConsoleCapture console;
  // Without an argument the function raises an error that pcall can catch, instead of returning -1
  // as it does for an unknown player.
  EXPECT_EQ(eval("return pcall(get_player_id)", ScriptMode::WHENEVER),
            "true|false|Tavix host exception in get_player_id: Lua error: Wrong paramater 1");
}

}  // namespace
}  // namespace tavix::lua
