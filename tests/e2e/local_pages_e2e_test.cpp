// The proxy's own pages end to end: the tavix program against the fake game server, a session logged
// in by its cookie, with fixture scripts that show what the printer was given.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qel/util/sqlite.hpp"
#include "qel/util/util.hpp"
#include "support/game_world.hpp"

namespace tavix::test {
namespace {

const std::string kHtmlHead = "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache";
const std::string kPwdParam = "pwd=" + std::string(kPwd);

// Shows the requested and the retrieved path and the character variable "color" before the page, and
// counts its own runs in its Lua state (a fresh state counts from 1 again).
constexpr const char* kShowingPrinter = R"(
return function(input)
  runs = (runs or 0) + 1
  return "[" .. input.requestpath .. "|" .. input.path .. "|" .. tostring(get_state("character", "color")) .. "]" ..
         input.text .. "<!-- run " .. runs .. " -->"
end
)";

// Blocks page loading on /block.php; answers /tavix-automation-script itself (failing when its query
// says so); fetches everything else.
constexpr const char* kAutomatingIntercept = R"(
return function(input)
  if input.requestpath == "/block.php" then block_lua_scripting() end
  if input.requestpath == "/tavix-automation-script" then
    if string.find(input.requestquery, "fail") then error("automation failed on purpose") end
    return "automated " .. input.request_type, "/automation-done.php"
  end
  return raw_submit_page("GET", input.requestpath)
end
)";

// The rows of a page-load log, read from a copy (a reader of the live file could hold its lock just
// when the proxy's writer commits); 0 while the file or its table is not there yet.
std::size_t pageLoadRows(const std::string& path, const std::string& copy) {
  try {
    if (!std::filesystem::exists(path)) return 0;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    qel::util::Database db = qel::util::Database::open(copy);
    return qel::util::runDbQuery(db, "SELECT idx FROM pageloads", {}).size();
  } catch (const std::exception&) {
    return 0;
  }
}

std::string runMark(int run) { return "<!-- run " + std::to_string(run) + " -->"; }

class LocalPagesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    world.writeScript("printer.lua", kShowingPrinter);
    world.writeScript("intercept.lua", kAutomatingIntercept);
  }

  // GET without body, POST with one; the answer is expected.
  RawAnswer ask(const std::string& target, const std::optional<std::string>& body = std::nullopt) {
    auto answer = body ? world.post(target, *body) : world.get(target);
    if (!answer) throw std::runtime_error("no answer for " + target);
    return *answer;
  }

  GameWorld world;
};

TEST_F(LocalPagesE2e, PwdCheckTakesTheFirstPwdOfQueryThenBodyAndComparesExactly) {
  world.start();
  const std::string cleared = "Cleared Lua script cache.";
  const std::string refused = "Invalid pwd field";
  struct Case {
    std::string target;
    std::optional<std::string> body;
    std::string shown;
  };
  const std::string right = std::string(kPwd);
  const Case cases[] = {
      {"/custom-clear-lua-script-cache", std::nullopt, refused},
      {"/custom-clear-lua-script-cache?pwd=", std::nullopt, refused},
      {"/custom-clear-lua-script-cache?pwd=nope", std::nullopt, refused},
      {"/custom-clear-lua-script-cache?pwd=0F1E2D3C", std::nullopt, refused},
      {"/custom-clear-lua-script-cache?pwd=" + right + "x", std::nullopt, refused},
      {"/custom-clear-lua-script-cache?pwd=nope&pwd=" + right, std::nullopt, refused},
      {"/custom-clear-lua-script-cache?pwd=" + right + "&pwd=nope", std::nullopt, cleared},
      {"/custom-clear-lua-script-cache?pwd=" + right, std::string("pwd=nope"), cleared},
      {"/custom-clear-lua-script-cache?pwd=nope", "pwd=" + right, refused},
      {"/custom-clear-lua-script-cache", "pwd=" + right, cleared},
      {"/custom-clear-lua-script-cache?" + kPwdParam, std::nullopt, cleared},
      // Refused before the page does anything: no settings failure, no log page, no script.
      {"/custom-settings?action=frobnicate&pwd=nope", std::nullopt, refused},
      {"/custom-logs?which=Nobody-1", std::nullopt, refused},
      {"/tavix-automation-script?fail=1&pwd=nope", std::nullopt, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.body ? " body " + *c.body : ""));
    const RawAnswer answer = ask(c.target, c.body);
    EXPECT_EQ(answer.head(), kHtmlHead);
    EXPECT_EQ(answer.body(), c.shown);
  }
  // Local pages never reach the game.
  for (const auto& path : world.requestedPaths()) {
    EXPECT_EQ(path.find("/custom-"), std::string::npos) << path;
    EXPECT_EQ(path.find("/tavix-"), std::string::npos) << path;
  }
}

TEST_F(LocalPagesE2e, PathsThatOnlyResembleALocalPageAreTheGames) {
  world.start();
  for (const std::string path : {"/Custom-Logs", "/custom-logs/", "/custom-logs.php", "/custom-log", "/custom-other",
                                 "/CUSTOM-SETTINGS", "/tavix-automation-scripts", "/Tavix-Automation-Script"}) {
    SCOPED_TRACE(path);
    world.game.route(path, FakeResponse::html(gamePage("Game", "The game's own " + path)));
    // Without a pwd a local page would refuse.
    const RawAnswer answer = ask(path);
    EXPECT_NE(answer.body().find("The game's own " + path), std::string::npos) << answer.body();
    EXPECT_EQ(world.game.requestsTo(path).size(), 1u);
  }
}

TEST_F(LocalPagesE2e, ClearingTheCacheDropsTheLuaStatesAndUnblocksPageLoading) {
  world.start();
  EXPECT_NE(
      ask("/main.php").body().find("Welcome to the game.</td></tr></table></center></div></body></html>" + runMark(1)),
      std::string::npos);
  EXPECT_NE(ask("/main.php").body().find(runMark(2)), std::string::npos);

  // Blocked: scripts get the blocked page instead of what they asked for, and the game is not asked.
  EXPECT_NE(ask("/block.php").body().find("Page loading blocked."), std::string::npos);
  const auto mainLoads = world.game.requestsTo("/main.php").size();
  const std::string blocked = ask("/main.php").body();
  EXPECT_NE(blocked.find("Page loading blocked."), std::string::npos) << blocked;
  EXPECT_NE(blocked.find("/custom-clear-lua-script-cache?pwd=" + std::string(kPwd)), std::string::npos) << blocked;
  EXPECT_EQ(world.game.requestsTo("/main.php").size(), mainLoads);

  const RawAnswer cleared = ask("/custom-clear-lua-script-cache?" + kPwdParam);
  EXPECT_EQ(cleared.head(), kHtmlHead);
  EXPECT_EQ(cleared.body(), "Cleared Lua script cache.");

  // Page loading works again, and the printer runs in a new state.
  const std::string after = ask("/main.php").body();
  EXPECT_NE(after.find("Welcome to the game.</td></tr></table></center></div></body></html>" + runMark(1)),
            std::string::npos)
      << after;
  EXPECT_EQ(world.game.requestsTo("/main.php").size(), mainLoads + 1);
}

TEST_F(LocalPagesE2e, SettingsPageSetsAndRemovesStateThenPrintsTheEmptyPage) {
  world.start();
  const std::string base = "/custom-settings?" + kPwdParam;
  struct Case {
    std::string target;
    std::optional<std::string> body;
    std::string color;  // as the printer sees it afterwards
  };
  const Case cases[] = {
      {base, std::nullopt, ""},
      {base + "&action=set+state&stateset=character&name=color&value=blue", std::nullopt, "blue"},
      // Without value nothing changes.
      {base + "&action=set+state&stateset=character&name=color", std::nullopt, "blue"},
      {base + "&action=set+state&name=color&value=red", std::nullopt, "blue"},
      // The empty value removes the variable.
      {base + "&action=set+state&stateset=character&name=color&value=", std::nullopt, ""},
      // A value spelled with the query's own delimiters, escapes and quotes is taken as it was meant.
      {base + "&action=set+state&stateset=character&name=color&value=a%26b%3Dc+d%25%27%22%3B--%2B", std::nullopt,
       "a&b=c d%'\";--+"},
      // The form body counts as well.
      {"/custom-settings", kPwdParam + "&action=set+state&stateset=character&name=color&value=green", "green"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.body ? " body " + *c.body : ""));
    const RawAnswer answer = ask(c.target, c.body);
    EXPECT_EQ(answer.head(), kHtmlHead);
    // printer.lua got "Empty page." with the requested URI as both URIs.
    EXPECT_TRUE(answer.body().starts_with("[/custom-settings|/custom-settings|" + c.color + "]Empty page.<!-- run "))
        << answer.body();
  }

  // The copy that reached the game holds that value as it was set, quoted in the state's printed form.
  bool sawHostile = false;
  for (const RecordedRequest& post : world.game.requestsTo("/actionbar.php")) {
    if (post.method != "POST") continue;
    for (const auto& [name, value] : qel::util::decodeFormData(post.body)) {
      if (name != "bar") continue;
      const nlohmann::json bar = nlohmann::json::parse(value);
      const std::string state = bar.at("tavix state").at("character").at("state").get<std::string>();
      sawHostile = sawHostile || state.find(R"(("color","a&b=c d%'\";--+"))") != std::string::npos;
    }
  }
  EXPECT_TRUE(sawHostile) << "no stored copy with the value";

  const RawAnswer unknown = ask(base + "&action=frobnicate");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body(), "Error:\n\nInternal error: Custom settings action not recognized: frobnicate");

  // What the page set went to the character's state database.
  const std::string database = world.base() + "/state/character-" + std::string(kCharacter) + ".state.sqlite3";
  const std::string copy = world.base() + "/state-copy.sqlite3";
  EXPECT_TRUE(eventually([&] {
    try {
      std::filesystem::copy_file(database, copy, std::filesystem::copy_options::overwrite_existing);
      qel::util::Database db = qel::util::Database::open(copy);
      const auto rows = qel::util::runDbQuery(db, "SELECT value FROM character WHERE name = 'color'", {});
      return rows.size() == 1 && rows[0].at(0).value() == std::optional<std::string>("green");
    } catch (const std::exception&) {
      return false;
    }
  }));
  for (const auto& path : world.requestedPaths()) EXPECT_EQ(path.find("/custom-"), std::string::npos) << path;
}

TEST_F(LocalPagesE2e, AutomationScriptPassesItsPageOrItsErrorThroughThePrinter) {
  world.start();
  const RawAnswer get = ask("/tavix-automation-script?" + kPwdParam);
  EXPECT_EQ(get.head(), kHtmlHead);
  EXPECT_TRUE(get.body().starts_with("[/tavix-automation-script|/automation-done.php|]automated GET<!-- run "))
      << get.body();

  const RawAnswer post = ask("/tavix-automation-script", kPwdParam);
  EXPECT_TRUE(post.body().starts_with("[/tavix-automation-script|/automation-done.php|]automated POST<!-- run "))
      << post.body();

  const RawAnswer failed = ask("/tavix-automation-script?fail=1&" + kPwdParam);
  EXPECT_EQ(failed.status, 200);
  const std::string body = failed.body();
  EXPECT_TRUE(body.starts_with("[/tavix-automation-script|/error|]<pre style=\"color: red\">intercept.lua error: "))
      << body;
  EXPECT_NE(body.find("automation failed on purpose"), std::string::npos) << body;
  EXPECT_NE(body.find("</pre>{ Tavix automation script. }<!-- run "), std::string::npos) << body;
  EXPECT_TRUE(world.game.requestsTo("/tavix-automation-script").empty());
}

TEST_F(LocalPagesE2e, LogsPageListsTheLogsAndParsesOneThroughThePage) {
  FakeGameServer logServer;
  const std::string logId = "0123456789abcdefghijklmnopqrstuvwxyz0123";
  logServer.route("/tavix/ascension-log", FakeResponse::html("stored\nlogid: " + logId + "\n"));
  world.extraEnvironment["TAVIX_LOG_SERVER"] = logServer.baseUri();
  // Declares whose log it is and counts the pages.
  world.writeScript("parselog.lua", "set_log_info(77, 'Tester', 3, 'key')\nreturn { pages = #get_log_lines() }\n");
  world.start();

  // A page load writes the ascension's log.
  ask("/main.php");
  const std::string log = world.base() + "/logs/raw/Tester-3.ascension-log.sqlite3";
  ASSERT_TRUE(eventually([&] { return pageLoadRows(log, world.base() + "/log-copy.sqlite3") == 1; }));

  const RawAnswer list = ask("/custom-logs?" + kPwdParam);
  EXPECT_EQ(list.head(), kHtmlHead);
  EXPECT_EQ(list.body(),
            "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features "
            "are still being developed.<table>\n<tr><td>Tester</td><td><a href=\"custom-logs?which=Tester-3&pwd=" +
                std::string(kPwd) + "\">3</a></td></tr>\n</table></body></html>");

  const RawAnswer parsed = ask("/custom-logs?which=Tester-3&" + kPwdParam);
  EXPECT_EQ(parsed.head(), kHtmlHead);
  EXPECT_TRUE(parsed.body().starts_with("<html><body><p>Log uploaded to server with ID: <tt>" + logId + "</tt>"))
      << parsed.body() << world.process().standardOutput();
  const auto uploads = logServer.requestsTo("/tavix/ascension-log");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].body.find("charactername=Tester"), std::string::npos) << uploads[0].body;
  EXPECT_TRUE(std::filesystem::exists(world.work() + "/logs/parsed/parsed-log-Tester-3.json"));
}

// The example parselog.lua as shipped, over a log written by the program: it names the character from
// the game status recorded with the pages (the "status" member of the game's answer), so the log is
// uploaded under that player, character and ascension, with the MD5 digest of the script's key.
TEST_F(LocalPagesE2e, TheExampleLogParserUploadsTheLogOfTheCharacterInTheRecordedStatus) {
  FakeGameServer logServer;
  logServer.route("/tavix/ascension-log",
                  FakeResponse::html("stored\nlogid: 0123456789abcdefghijklmnopqrstuvwxyz0123\n"));
  world.extraEnvironment["TAVIX_LOG_SERVER"] = logServer.baseUri();
  world.writeScript("parselog.lua", readFile(sourceDir() + "/examples/scripts/parselog.lua"));
  // The game's status with the player's id, for the session's cookie only.
  world.game.route("/api.php", [](const RecordedRequest& request) {
    return request.cookie("PHPSESSID") == "e2e-session-1"
               ? FakeResponse::json(R"({"status":{"name":"Tester","playerid":"4321","turnsplayed":"1234",)"
                                    R"("ascensions":"2","daysthisrun":"5","pwd":"0f1e2d3c"},"inventory":{}})")
               : FakeResponse::redirect(302, "/login.php");
  });
  world.start();

  ask("/main.php");
  ask("/second.php?x=1");
  const std::string log = world.base() + "/logs/raw/Tester-3.ascension-log.sqlite3";
  ASSERT_TRUE(eventually([&] { return pageLoadRows(log, world.base() + "/log-copy.sqlite3") == 2; }));

  const RawAnswer parsed = ask("/custom-logs?which=Tester-3&" + kPwdParam);
  EXPECT_TRUE(parsed.body().starts_with("<html><body><p>Log uploaded to server with ID: "))
      << parsed.body() << world.process().standardOutput();
  const auto uploads = logServer.requestsTo("/tavix/ascension-log");
  ASSERT_EQ(uploads.size(), 1u);
  // The MD5 digest of "change me", the example's key.
  EXPECT_TRUE(uploads[0].body.starts_with("action=store&playerid=4321&secretkey=c9be20c442bb0680b7c941961f5c3dbc&"
                                          "charactername=Tester&ascensionnumber=3&base64gzippedjsonlog="))
      << uploads[0].body;

  const nlohmann::json kept =
      nlohmann::json::parse(readFile(world.work() + "/logs/parsed/parsed-log-Tester-3.json"));
  EXPECT_EQ(kept.at("count"), 2);
  ASSERT_EQ(kept.at("pages").size(), 2u);
  EXPECT_EQ(kept["pages"][0].at("path"), "/main.php");
  EXPECT_EQ(kept["pages"][1].at("path"), "/second.php");
}

}  // namespace
}  // namespace tavix::test
