// The request pipeline end to end: the tavix program with the example scripts against the fake game
// server, a session logged in by its cookie.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "support/game_world.hpp"
#include "qel/util/sqlite.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBrokenScript = "return function(input) error(\"broken on purpose\") end\n";

std::size_t indexOf(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::find(items.begin(), items.end(), item) - items.begin());
}

// The rows of the ascension's page-load log, once there are at least `count`.
std::vector<qel::util::DbRow> pageLoadRows(const GameWorld& world, std::size_t count) {
  const std::string path = world.base() + "/logs/raw/" + std::string(kCharacter) + "-" + std::to_string(kAscension) +
                           ".ascension-log.sqlite3";
  // Read from a copy: a reader of the live file could hold the lock just when the proxy's writer
  // commits, and that insert would fail.
  const std::string copy = world.base() + "/pageloads-copy.sqlite3";
  std::vector<qel::util::DbRow> rows;
  eventually([&] {
    if (!std::filesystem::exists(path)) return false;
    try {
      std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
      qel::util::Database db = qel::util::Database::open(copy);
      rows = qel::util::runDbQuery(db,
                                   "SELECT requestedurl, retrievedurl, statusbefore, statusafter, statebefore, "
                                   "stateafter, parameters, sessionid, time, pagetext FROM pageloads ORDER BY idx",
                                   {});
    } catch (const std::exception&) {
      return false;  // the writer may hold the file a moment
    }
    return rows.size() >= count;
  });
  return rows;
}

TEST(PipelineE2e, PageWithStatePassesEveryStageAndIsLogged) {
  GameWorld world;
  // Changes the page, so the logged text shows which one was logged.
  world.writeScript("process-page.lua", "return function(input) return input.text .. '<!-- processed -->' end\n");
  world.start();
  auto answer = world.get("/main.php?which=1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->head(), "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache");
  const std::string body = answer->body();
  EXPECT_NE(body.find(kPrinterMark), std::string::npos) << body;
  EXPECT_NE(body.find("Welcome to the game."), std::string::npos) << body;

  const auto timing = world.logLinesOnceWritten("timing-log.txt", "making response");
  for (const char* step : {"make ref for: /main.php?which=1", "run handler for: /main.php?which=1",
                           "intercepting: /main.php?which=1", "fetchpage: /main.php?which=1",
                           "processing: /main.php?which=1", "automating: /main.php?which=1",
                           "run handle request for: /main.php?which=1", "printing: /main.php?which=1"}) {
    EXPECT_TRUE(anyLineContains(timing, std::string("] ") + step)) << step;
  }
  EXPECT_FALSE(anyLineContains(timing, "make ref-2 for:"));
  EXPECT_FALSE(anyLineContains(timing, "run getpage for:"));

  // The page the intercept script loaded, then the status load behind it (which may still be on its
  // way when the answer is in).
  std::vector<std::string> paths;
  std::size_t page = 0;
  EXPECT_TRUE(eventually([&] {
    paths = world.requestedPaths();
    page = indexOf(paths, "GET /main.php");
    return page < paths.size() &&
           std::count(paths.begin() + static_cast<std::ptrdiff_t>(page), paths.end(), "GET /api.php") == 1;
  })) << ::testing::PrintToString(paths);
  EXPECT_EQ(world.game.requestsTo("/main.php").at(0).query, "which=1");

  const auto rows = pageLoadRows(world, 1);
  ASSERT_EQ(rows.size(), 1u) << world.process().standardOutput();
  const auto& row = rows[0];
  const std::string status =
      R"({"status":{"name":"Tester","turnsplayed":"1234","ascensions":"2","daysthisrun":"5","pwd":"0f1e2d3c"},)"
      R"("inventory":{"25":"3","1438":2}})";
  const std::vector<std::optional<std::string>> expected = {
      "/main.php?which=1",
      // The game server's answer is for the absolute address the worker asked for.
      world.game.baseUri() + "/main.php?which=1",
      status,
      status,
      R"([("character",fromList []),("ascension",fromList []),("day",fromList [])])",
      R"([("character",fromList []),("ascension",fromList []),("day",fromList [])])",
      std::nullopt,
      // MD5 of the PHPSESSID value up to its first character outside 0-9 and a-z: "e2e".
      "0d1f3b0802c73b1e989b36551deb0193",
  };
  ASSERT_EQ(row.size(), expected.size() + 2);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(row[i].value(), expected[i]) << "column " << i;
  ASSERT_TRUE(row[8].value());
  EXPECT_TRUE(std::regex_match(*row[8].value(), std::regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})"
                                                           R"((\.[0-9]*[1-9])? [^ ]+)")))
      << *row[8].value();
  // The page as the game sent it, not as process-page.lua left it.
  EXPECT_EQ(row[9].value(), gamePage("Main", "Welcome to the game."));
}

TEST(PipelineE2e, WithoutStateThePageIsFetchedDirectly) {
  GameWorld world;
  TavixProcess& tavix = world.start();
  auto answer = world.get("/main.php", /*loggedIn=*/false);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body().find(kPrinterMark), std::string::npos) << answer->body();
  EXPECT_NE(answer->body().find("Welcome to the game."), std::string::npos);

  const auto timing = world.logLinesOnceWritten("timing-log.txt", "making response");
  EXPECT_TRUE(anyLineContains(timing, "] run getpage for: /main.php"));
  EXPECT_TRUE(anyLineContains(timing, "] make ref-2 for: /main.php"));
  EXPECT_FALSE(anyLineContains(timing, "intercepting:"));
  EXPECT_FALSE(anyLineContains(timing, "automating:"));
  // The failed status load shows through the status function, then as the state load's failure.
  EXPECT_TRUE(eventually([&] {
    const auto out = linesOf(tavix.standardOutput());
    return anyLineContains(out, "processpage logging error: ");
  })) << tavix.standardOutput();
  const std::string out = tavix.standardOutput();
  const std::size_t status = out.find("statusfunc exception: Not logged in\n");
  ASSERT_NE(status, std::string::npos) << out;
  EXPECT_NE(out.find("loadstate exception: Not logged in\n", status), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(world.base() + "/logs/raw"));
}

TEST(PipelineE2e, ScriptErrorsShowWhereTheyHappened) {
  struct Case {
    std::string script;
    std::string message;      // the red message's start
    bool printed;             // printer.lua ran over the page
    bool gamePageLoaded;      // /main.php was fetched
  };
  const Case cases[] = {
      {"intercept.lua", "intercept.lua error: error running code (scripts/intercept.lua):\n", false, false},
      {"process-page.lua", "process-page.lua error: error running code (scripts/process-page.lua):\n", true, true},
      {"automate.lua", "automate.lua error: error running code (scripts/automate.lua):\n", false, true},
      {"printer.lua", "printer.lua error: error running code (scripts/printer.lua):\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    GameWorld world;
    world.writeScript(c.script, kBrokenScript);
    world.start();
    auto answer = world.get("/main.php");
    ASSERT_TRUE(answer);
    const std::string body = answer->body();
    EXPECT_EQ(answer->status, 200);
    const std::string box = "<pre style=\"color: red\">" + c.message;
    EXPECT_NE(body.find(box), std::string::npos) << body;
    // The error's message, a line break, then the script's traceback as the console shows it.
    const std::string out = world.process().standardOutput();
    const std::size_t traceback = out.find("call-traceback: ");
    ASSERT_NE(traceback, std::string::npos) << out;
    const std::size_t tracebackStart = traceback + std::string("call-traceback: ").size();
    const std::string tracebackEnd = "in function 'error'";
    const std::size_t tracebackHeadEnd = out.find(tracebackEnd, tracebackStart);
    ASSERT_NE(tracebackHeadEnd, std::string::npos) << out;
    const std::string tracebackHead = out.substr(tracebackStart, tracebackHeadEnd + tracebackEnd.size() - tracebackStart);
    EXPECT_NE(body.find("broken on purpose\n" + tracebackHead), std::string::npos) << body;
    EXPECT_EQ(body.find(kPrinterMark) != std::string::npos, c.printed) << body;
    EXPECT_EQ(!world.game.requestsTo("/main.php").empty(), c.gamePageLoaded);
    if (c.script == "intercept.lua") {
      EXPECT_TRUE(body.starts_with(box)) << body;
      EXPECT_TRUE(body.ends_with("</pre>{ No page loaded. }")) << body;
      const auto timing = world.logLinesOnceWritten("timing-log.txt", "intercepting:");
      EXPECT_FALSE(anyLineContains(timing, "automating:"));
      EXPECT_FALSE(anyLineContains(timing, "printing:"));
    } else {
      // The box stands right before the game's main content.
      EXPECT_NE(body.find("</pre></td></tr></table></center><br><div style='overflow: auto'>"), std::string::npos)
          << body;
    }
  }
}

TEST(PipelineE2e, AfterlifeLoadsTheStateTwice) {
  GameWorld world;
  world.start();
  auto answer = world.get("/ascend.php");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body().find("Valhalla."), std::string::npos) << answer->body();
  EXPECT_NE(answer->body().find(kPrinterMark), std::string::npos);
  const auto timing = world.logLinesOnceWritten("timing-log.txt", "making response");
  EXPECT_TRUE(anyLineContains(timing, "] intercepting: /ascend.php"));
  EXPECT_TRUE(anyLineContains(timing, "] make ref-2 for: /ascend.php"));
  EXPECT_TRUE(anyLineContains(timing, "] automating: /ascend.php"));
}

TEST(PipelineE2e, LogoutStoresTheServerCopyBeforeTheGameHearsOfIt) {
  GameWorld world;
  TavixProcess& tavix = world.start();
  auto answer = world.get("/logout.php");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body().find("Logged out."), std::string::npos) << answer->body();
  const auto paths = world.requestedPaths();
  const std::size_t store = indexOf(paths, "POST /actionbar.php");
  const std::size_t logout = indexOf(paths, "GET /logout.php");
  ASSERT_LT(store, paths.size()) << ::testing::PrintToString(paths);
  ASSERT_LT(logout, paths.size());
  EXPECT_LT(store, logout);
  const auto stored = world.game.requestsTo("/actionbar.php");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[1].body.find("action=set"), std::string::npos);
  EXPECT_NE(stored[1].body.find("tavix+state"), std::string::npos) << stored[1].body;
  EXPECT_TRUE(eventually([&] {
    return anyLineContains(linesOf(tavix.standardOutput()), "because: logging out");
  })) << tavix.standardOutput();

  // Without a loaded state nothing is stored, and the logout still reaches the game.
  world.game.clearRequests();
  auto anonymous = world.get("/logout.php", /*loggedIn=*/false);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 200);
  EXPECT_NE(anonymous->body().find("Logged out."), std::string::npos) << anonymous->body();
  EXPECT_EQ(world.game.requestsTo("/logout.php").size(), 1u);
  EXPECT_TRUE(world.game.requestsTo("/actionbar.php").empty());
}

TEST(PipelineE2e, AStateLoadedOnlyBehindThePageServesAutomateLuaAndThePrinter) {
  GameWorld world;
  // The session's first status load fails (the game sends it to its login page); the one behind the
  // page succeeds.
  const std::string status =
      R"({"status":{"name":"Tester","turnsplayed":"1234","ascensions":"2","daysthisrun":"5","pwd":"0f1e2d3c"},)"
      R"("inventory":{"25":"3","1438":2}})";
  auto statusLoads = std::make_shared<std::atomic<int>>(0);
  world.game.route("/api.php", [statusLoads, status](const RecordedRequest&) {
    return ++*statusLoads == 1 ? FakeResponse::redirect(302, "/login.php") : FakeResponse::json(status);
  });
  // Both read that state.
  world.writeScript("automate.lua", "return function(input) return input.text .. "
                                    "'<!-- automated [' .. get_state('character', 'color') .. '] -->' end\n");
  world.writeScript("printer.lua", "return function(input) return input.text .. "
                                   "'<!-- color: [' .. get_state('character', 'color') .. '] -->' end\n");
  world.start();
  auto answer = world.get("/main.php");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body().find("Welcome to the game."), std::string::npos) << answer->body();
  EXPECT_NE(answer->body().find("<!-- automated [] --><!-- color: [] -->"), std::string::npos) << answer->body();

  const auto timing = world.logLinesOnceWritten("timing-log.txt", "making response");
  EXPECT_TRUE(anyLineContains(timing, "] run getpage for: /main.php"));
  EXPECT_TRUE(anyLineContains(timing, "] make ref-2 for: /main.php"));
  EXPECT_TRUE(anyLineContains(timing, "] automating: /main.php"));
  EXPECT_FALSE(anyLineContains(timing, "intercepting:"));
}

TEST(PipelineE2e, OneRowPerFetchedPage) {
  GameWorld world;
  // Sets a day value between the two state snapshots of the page's row.
  world.writeScript("process-page.lua",
                    "return function(input) set_state('day', 'e2e.seen', 'yes') return input.text end\n");
  world.start();
  ASSERT_TRUE(world.get("/main.php"));
  ASSERT_TRUE(world.post("/second.php", "action=look&x=a+b"));
  ASSERT_TRUE(world.get("/ascend.php"));
  const auto rows = pageLoadRows(world, 3);
  ASSERT_EQ(rows.size(), 3u) << world.process().standardOutput();
  EXPECT_EQ(rows[0][0].value(), "/main.php");
  EXPECT_EQ(rows[0][4].value(), R"([("character",fromList []),("ascension",fromList []),("day",fromList [])])");
  EXPECT_EQ(rows[0][5].value(),
            R"([("character",fromList []),("ascension",fromList []),("day",fromList [("e2e.seen","yes")])])");
  EXPECT_EQ(rows[1][0].value(), "/second.php");
  // The intercept script posts the browser's fields.
  EXPECT_EQ(rows[1][6].value(), "[(\"action\",\"look\"),(\"x\",\"a b\")]");
  EXPECT_EQ(rows[2][0].value(), "/ascend.php");
  EXPECT_EQ(rows[2][1].value(), world.game.baseUri() + "/afterlife.php");
  // Nothing more arrives.
  EXPECT_FALSE(eventually([&] { return pageLoadRows(world, 0).size() > 3; }, 500ms));
}

// Rows go to the log in the order the pages were processed, also when an earlier page's status load
// is still on its way while a later page of another session has its own already; and the held status
// load holds up neither page's answer.
TEST(PipelineE2e, RowsKeepPageOrderWhileAnEarlierPageWaitsForItsStatus) {
  GameWorld world;
  world.start();
  const std::string held = "PHPSESSID=held; hold=1";  // a session of its own
  const std::string quick(kSessionCookie);
  auto holding = std::make_shared<std::atomic<bool>>(false);
  auto heldAnswered = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  world.game.route("/api.php", [holding, heldAnswered, released](const RecordedRequest& request) {
    const auto cookie = request.header("Cookie");
    if (holding->load() && cookie && cookie->find("hold=1") != std::string::npos) {
      released.wait_for(10s);
      heldAnswered->store(true);
    }
    return FakeResponse::json(
        R"({"status":{"name":"Tester","turnsplayed":"1234","ascensions":"2","daysthisrun":"5","pwd":"0f1e2d3c"},)"
        R"("inventory":{"25":"3","1438":2}})");
  });
  ASSERT_TRUE(world.getWithCookie("/main.php?first=held", held));
  ASSERT_TRUE(world.getWithCookie("/main.php?first=quick", quick));
  ASSERT_EQ(pageLoadRows(world, 2).size(), 2u) << world.process().standardOutput();

  holding->store(true);
  ASSERT_TRUE(world.getWithCookie("/main.php?then=held", held));
  EXPECT_FALSE(heldAnswered->load()) << "the answer waited for the status load behind the page";
  ASSERT_TRUE(world.getWithCookie("/second.php", quick));
  // The later page's status is in, but its row waits for the earlier one's.
  std::vector<qel::util::DbRow> early;
  EXPECT_FALSE(eventually([&] { return (early = pageLoadRows(world, 0)).size() > 2; }, 500ms))
      << early.back()[0].value().value_or("");
  release.set_value();
  const auto rows = pageLoadRows(world, 4);
  ASSERT_EQ(rows.size(), 4u) << world.process().standardOutput();
  EXPECT_EQ(rows[2][0].value(), "/main.php?then=held");
  EXPECT_EQ(rows[3][0].value(), "/second.php");
}

// A page a script asks for and never waits for is still processed by process-page.lua and logged.
TEST(PipelineE2e, APageNobodyWaitsForIsStillProcessedAndLogged) {
  GameWorld world;
  world.writeScript("intercept.lua",
                    "return function(input)\n"
                    "  raw_async_submit_page('GET', '/second.php')  -- its callback is never called\n"
                    "  return raw_submit_page('GET', input.requestpath)\n"
                    "end\n");
  world.writeScript("process-page.lua",
                    "return function(input) set_state('day', 'e2e.processed.' .. input.path, 'yes') "
                    "return input.text end\n");
  world.start();
  auto answer = world.get("/main.php");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body().find("Welcome to the game."), std::string::npos) << answer->body();
  const auto rows = pageLoadRows(world, 2);
  ASSERT_EQ(rows.size(), 2u) << world.process().standardOutput();
  const std::set<std::optional<std::string>> requested = {rows[0][0].value(), rows[1][0].value()};
  EXPECT_EQ(requested, (std::set<std::optional<std::string>>{"/main.php", "/second.php"}));
  for (const auto& row : rows) {
    if (row[0].value() != "/second.php") continue;
    // process-page.lua ran over it before the row's second snapshot.
    ASSERT_TRUE(row[5].value());
    EXPECT_NE(row[5].value()->find("e2e.processed."), std::string::npos) << *row[5].value();
    EXPECT_EQ(row[9].value(), gamePage("Second", "The second page."));
  }
  const auto timing = world.logLinesOnceWritten("timing-log.txt", "processing: /second.php");
  EXPECT_TRUE(anyLineContains(timing, "] processing: /second.php"));
}

TEST(PipelineE2e, FailedFetchGivesThePageProcessingErrorPage) {
  GameWorld world;
  TavixProcess& tavix = world.start();
  FakeResponse hangUp;
  hangUp.raw = "";  // the game closes the connection without an answer
  world.game.route("/broken.php", hangUp);
  auto answer = world.get("/broken.php", /*loggedIn=*/false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const std::string body = answer->body();
  EXPECT_TRUE(body.starts_with("<pre style=\"color: red\">process-page.lua exception: ")) << body;
  EXPECT_TRUE(body.ends_with("</pre>{ Tavix page processing. }")) << body;
  EXPECT_EQ(body.find(kPrinterMark), std::string::npos);
  EXPECT_TRUE(anyLineContains(linesOf(tavix.standardOutput()), "Exception while processing page[/broken.php]: "))
      << tavix.standardOutput();
}

TEST(PipelineE2e, WithoutScriptsPagesShowTheMissingFile) {
  GameWorld world;
  std::filesystem::remove_all(world.work() + "/scripts");
  std::filesystem::create_directories(world.work() + "/logs/info");  // not created without the scripts
  world.start();
  // Without state the page stage catches the missing process-page.lua like any failure of its own.
  auto anonymous = world.get("/main.php", /*loggedIn=*/false);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 200);
  EXPECT_TRUE(anonymous->body().starts_with("<pre style=\"color: red\">process-page.lua exception: "))
      << anonymous->body();
  EXPECT_NE(anonymous->body().find("scripts/process-page.lua"), std::string::npos) << anonymous->body();
  EXPECT_TRUE(anonymous->body().ends_with("</pre>{ Tavix page processing. }")) << anonymous->body();
  // With state the missing intercept.lua fails the request: the server's 500 page.
  auto loggedIn = world.get("/main.php");
  ASSERT_TRUE(loggedIn);
  EXPECT_EQ(loggedIn->status, 500);
  EXPECT_TRUE(loggedIn->body().starts_with("Error:\n\n")) << loggedIn->body();
  EXPECT_NE(loggedIn->body().find("scripts/intercept.lua"), std::string::npos) << loggedIn->body();
}

// Each stage adds to the page what it was given: the request's path and query, the page's, and its
// parameters.
constexpr const char* kShowingIntercept = R"lua(return function(input)
  local params = parse_request_param_string(input.raw_input_params)
  local text, url = raw_submit_page(input.request_type, input.requestpath, params)
  return text .. "\nintercept: " .. input.request_type .. "|" .. input.requestpath .. "|" .. input.requestquery ..
    "|" .. input.raw_input_params, url
end
)lua";
std::string showingStage(const std::string& stage) {
  return "return function(input) return input.text .. '\\n" + stage +
         ": ' .. input.requestpath .. '|' .. input.requestquery .. '|' .. input.path .. '|' .. input.query .. '|' .. "
         "input.raw_input_params end\n";
}

TEST(PipelineE2e, EachStageIsGivenTheRequestAndThePageItRunsOver) {
  GameWorld world;
  world.writeScript("intercept.lua", kShowingIntercept);
  world.writeScript("automate.lua", showingStage("automate"));
  world.writeScript("printer.lua", showingStage("printer"));
  // The game answers the page somewhere else, with a query of its own.
  world.game.route("/moving.php", FakeResponse::redirect(302, "/landing.php?c=3"));
  world.game.route("/landing.php", FakeResponse::html("Landed."));
  world.start();
  struct Case {
    std::string target;
    std::optional<std::string> form;  // a POST body, else a GET
    bool loggedIn;
    std::string shown;  // what follows the game's page
  };
  const Case cases[] = {
      // Intercept and automate get the request's query pairs then its fields; the printer the
      // requested query's pairs, then the retrieved one's, then the fields.
      {"/moving.php?a=1&b=2", std::nullopt, true,
       "\nintercept: GET|/moving.php|?a=1&b=2|[(\"a\",\"1\"),(\"b\",\"2\")]"
       "\nautomate: /moving.php|?a=1&b=2|/landing.php|?c=3|[(\"a\",\"1\"),(\"b\",\"2\")]"
       "\nprinter: /moving.php|?a=1&b=2|/landing.php|?c=3|[(\"a\",\"1\"),(\"b\",\"2\"),(\"c\",\"3\")]"},
      {"/moving.php?a=1", "z=9&y=8", true,
       "\nintercept: POST|/moving.php|?a=1|[(\"a\",\"1\"),(\"z\",\"9\"),(\"y\",\"8\")]"
       "\nautomate: /moving.php|?a=1|/landing.php|?c=3|[(\"a\",\"1\"),(\"z\",\"9\"),(\"y\",\"8\")]"
       "\nprinter: /moving.php|?a=1|/landing.php|?c=3|"
       "[(\"a\",\"1\"),(\"c\",\"3\"),(\"z\",\"9\"),(\"y\",\"8\")]"},
      // Without state the form goes to the game as it came, and only the printer runs.
      {"/moving.php?a=1", "z=9&y=8", false,
       "\nprinter: /moving.php|?a=1|/landing.php|?c=3|"
       "[(\"a\",\"1\"),(\"c\",\"3\"),(\"z\",\"9\"),(\"y\",\"8\")]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.form ? " " + *c.form : "") + (c.loggedIn ? "" : " without state"));
    world.game.clearRequests();
    auto answer = c.form ? world.post(c.target, *c.form, c.loggedIn) : world.get(c.target, c.loggedIn);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "Landed." + c.shown);
    const auto sent = world.game.requestsTo("/moving.php");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.form ? "POST" : "GET");
    if (!c.loggedIn) {
      EXPECT_EQ(sent[0].query, "a=1");
      EXPECT_EQ(sent[0].body, *c.form);
    }
  }
}

TEST(PipelineE2e, RequestTypeFollowsTheBodyNotTheMethod) {
  GameWorld world;
  // An intercept script that shows what it was given instead of loading anything.
  world.writeScript("intercept.lua",
                    "return function(input) return input.request_type .. ' ' .. input.raw_input_params, "
                    "'/shown.php' end\n");
  world.start();
  struct Case {
    std::optional<std::string> body;  // absent: a GET
    std::string shown;
  };
  const Case cases[] = {
      {std::nullopt, "GET [(\"q\",\"1\")]"},
      {"", "GET [(\"q\",\"1\")]"},
      {"a=b", "POST [(\"q\",\"1\"),(\"a\",\"b\")]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    auto answer = c.body ? world.post("/main.php?q=1", *c.body) : world.get("/main.php?q=1");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->body().find(c.shown), std::string::npos) << answer->body();
  }
}

TEST(PipelineE2e, GuardedPathsWithoutStateShowTheGamesPage) {
  GameWorld world;
  TavixProcess& tavix = world.start();
  FakeResponse hangUp;
  hangUp.raw = "";  // the game closes the connection without an answer
  // The same page framed by its length, or (asked with "chunked") in chunks of a few bytes each.
  world.game.route("/custom-logs", [](const RecordedRequest& request) {
    FakeResponse page = FakeResponse::html(gamePage("Logs", "The game's own page."));
    if (request.query.find("chunked") != std::string::npos) {
      page.framing = FakeResponse::Framing::Chunked;
      page.chunkSize = 7;
      page.headers.emplace_back("Connection", "keep-alive");
    }
    return page;
  });
  world.game.route("/custom-settings", FakeResponse::redirect(302, "/fight.php"));
  world.game.route("/tavix-automation-script", FakeResponse::redirect(302, "/choice.php"));
  world.game.route("/custom-clear-lua-script-cache", hangUp);
  world.game.route("/fight.php", FakeResponse::html(gamePage("Fight", "A monster.")));
  world.game.route("/choice.php", FakeResponse::html(gamePage("Choice", "A choice.")));
  const std::string guardLine =
      "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, and "
      "don't log in while in valhalla!";
  const auto guardLines = [&] {
    const auto out = linesOf(tavix.standardOutput());
    return std::count(out.begin(), out.end(), guardLine);
  };
  const std::string redBox =
      "<pre style=\"color: red\">Error: tavix can't read state!</pre></td></tr></table></center><br>"
      "<div style='overflow: auto'>";

  // A local page's path, when the state cannot be read, is fetched from the game instead; what the
  // game answered decides the rest.
  enum class Shown { Printed, RedMessage, ErrorPageAsItIs };
  struct Case {
    std::string target;
    Shown shown;
    std::string gameText;  // in the answer's body
  };
  const Case cases[] = {
      {"/custom-logs?pwd=x", Shown::Printed, "The game's own page."},
      {"/custom-logs?chunked=1", Shown::Printed, "The game's own page."},
      {"/custom-settings", Shown::RedMessage, "A monster."},
      {"/tavix-automation-script", Shown::RedMessage, "A choice."},
      {"/custom-clear-lua-script-cache", Shown::ErrorPageAsItIs, "{ Tavix page processing. }"},
  };
  std::optional<std::string> printedLogs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto guardsBefore = guardLines();
    auto answer = world.get(c.target, /*loggedIn=*/false);
    ASSERT_TRUE(answer);
    const std::string body = answer->body();
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(body.find(c.gameText), std::string::npos) << body;
    EXPECT_EQ(body.find(kPrinterMark) != std::string::npos, c.shown == Shown::Printed) << body;
    EXPECT_EQ(body.find(redBox) != std::string::npos, c.shown == Shown::RedMessage) << body;
    if (c.shown == Shown::ErrorPageAsItIs) {
      EXPECT_TRUE(body.starts_with("<pre style=\"color: red\">process-page.lua exception: ")) << body;
      EXPECT_TRUE(body.ends_with("</pre>{ Tavix page processing. }")) << body;
    }
    if (c.shown == Shown::Printed) {
      // The game's headers go along, except those that framed the game's message: the body has
      // changed and the answer ends with the connection.
      EXPECT_EQ(answer->head(),
                "HTTP/1.1 200 \r\nContent-Type: text/html\r\nContent-Type: text/html; charset=UTF-8\r\n"
                "Cache-Control: no-cache");
      // The whole printed page, however the game framed its own.
      EXPECT_TRUE(body.ends_with("</body></html>")) << body;
      if (!printedLogs) printedLogs = body;
      EXPECT_EQ(body, *printedLogs);
    } else {
      EXPECT_EQ(answer->head(), "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache");
    }
    EXPECT_TRUE(eventually([&] { return guardLines() == guardsBefore + 1; })) << tavix.standardOutput();
  }
  EXPECT_EQ(world.game.requestsTo("/custom-logs").at(0).query, "pwd=x");
  // A form sent to such a path goes to the game with the request.
  world.game.clearRequests();
  ASSERT_TRUE(world.post("/custom-logs?pwd=x", "which=y&z=1", /*loggedIn=*/false));
  const auto posted = world.game.requestsTo("/custom-logs");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].query, "pwd=x");
  EXPECT_EQ(posted[0].body, "which=y&z=1");

  // /fight.php itself is no guarded path; a login form always passes the guard.
  world.game.clearRequests();
  const auto before = guardLines();
  auto fight = world.get("/fight.php", /*loggedIn=*/false);
  ASSERT_TRUE(fight);
  EXPECT_NE(fight->body().find(kPrinterMark), std::string::npos) << fight->body();
  auto login = world.post("/login.php", "loginname=x&password=", /*loggedIn=*/false);
  ASSERT_TRUE(login);
  EXPECT_EQ(guardLines(), before);

  // Without a form, /login.php is a page like any other: fetched, not posted as a login.
  const auto posts = [&] {
    const auto requests = world.game.requestsTo("/login.php");
    return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "POST"; });
  };
  const auto postsBefore = posts();
  auto loginPage = world.get("/login.php", /*loggedIn=*/false);
  ASSERT_TRUE(loginPage);
  EXPECT_EQ(loginPage->status, 200);
  EXPECT_NE(loginPage->body().find("Please log in."), std::string::npos) << loginPage->body();
  EXPECT_EQ(posts(), postsBefore);
}

}  // namespace
}  // namespace tavix::test
