// What each call of a script, and each road through the program, sends to the game server and to the log
// server: the table "requests per call" of docs/scripting.md against the requests that the fake servers
// receive when the call is made for real, through the built program, logged in. A row without a road here,
// or a road without a row, fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/doc_table.hpp"
#include "support/game_world.hpp"

namespace tavix::test {
namespace {

// Each entry of roads() is played in a Stage of its own: the fake servers are routed, scripts
// written, the program started and uncounted clicks made, then both servers' records are cleared
// and `act` runs. What the servers have received once they fall quiet is held by sameRequests()
// against the Row that readRequestTable() parsed. Row and road meet only through the text of
// `call`, so a wording changed on one side must be changed on the other. The new lines of
// http-log.txt are then held against what the game received. The other tests check the table
// reader and the matching on small inputs, and that rows and roads cover each other.
constexpr const char* kMarker = "<!-- table: requests per call -->";
constexpr std::string_view kAnyText = "…";  // in a documented request: any text (a query shortened)
// In a cell, the requests after these words may come in any order.
constexpr std::string_view kAnyOrder = "then in any order:";

// ---- The table

struct Row {
  std::string call;                   // the first cell, as written
  std::string server;                 // "game", "log server", or "-" for none
  std::vector<std::string> requests;  // "METHOD TARGET"
  // Equal to requests.size() when the cell has no "then in any order:", and 0 when the cell begins
  // with those words.
  std::size_t ordered = 0;            // how many of them come first, in this order; the rest in any order
};

// The requests of a cell, each in backticks; "nothing" for none. Those after "then in any order:" are
// not ordered.
std::pair<std::vector<std::string>, std::size_t> requestsInCell(const std::string& cell) {
  // No requests and an ordered count of 0; readRequestTable() accepts this only in a row whose
  // server is "-".
  if (cell == "nothing") return {};
  static const std::regex quoted("`([^`]*)`");
  static const std::regex request("^(GET|POST) /[^ ]*$");
  // Without the words this is npos, the largest value, so every position below compares as smaller
  // and all the requests count as ordered.
  const std::size_t anyOrder = cell.find(kAnyOrder);
  std::vector<std::string> requests;
  std::size_t ordered = 0;
  for (auto it = std::sregex_iterator(cell.begin(), cell.end(), quoted); it != std::sregex_iterator(); ++it) {
    const std::string one = (*it)[1].str();
    // A typing slip in the document stops the reading here. Skipped instead, it would make the row
    // claim fewer requests than it was written with.
    if (!std::regex_match(one, request)) throw std::runtime_error("not a request \"METHOD /path\": `" + one + "`");
    requests.push_back(one);
    // Advances only for requests quoted before the words. In "`GET /a`, then in any order: `GET
    // /b`, `GET /c`" it becomes 1 at /a and stays 1 for the two others.
    if (static_cast<std::size_t>(it->position()) < anyOrder) ordered = requests.size();
  }
  // Text without backticks, such as "none", is refused: a row that claims no requests has to say
  // so with the exact word "nothing".
  if (requests.empty()) throw std::runtime_error("no request in the cell \"" + cell + "\" (write nothing for none)");
  return {requests, ordered};
}

std::vector<Row> readRequestTable(const std::string& doc) {
  const auto rows = tableAfter(doc, kMarker);
  const std::vector<std::string>& header = rows[0];
  // Columns are found by title, so the document may order them freely or add others, but renaming
  // one of the three titles below makes the reading throw.
  const auto column = [&](const std::string& title) {
    const auto at = std::find(header.begin(), header.end(), title);
    if (at == header.end()) throw std::runtime_error("no column \"" + title + "\"");
    return static_cast<std::size_t>(at - header.begin());
  };
  const std::size_t call = column("call"), server = column("server"), requests = column("requests, in order");
  std::vector<Row> table;
  std::set<std::string> seen;
  // Row 0 is the header, so the numbers in the error texts count the data rows from 1.
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const std::vector<std::string>& cells = rows[r];
    // Must come before the cells are indexed: the column numbers come from the header, and a
    // shorter row would be read past its end.
    if (cells.size() != header.size())
      throw std::runtime_error("row " + std::to_string(r) + " has " + std::to_string(cells.size()) +
                               " cells, the header " + std::to_string(header.size()));
    auto [sent, ordered] = requestsInCell(cells[requests]);
    Row row{cells[call], cells[server], std::move(sent), ordered};
    // The parameterised test takes the first row whose call matches, so a second one with the same
    // text would never be checked.
    if (!seen.insert(row.call).second) throw std::runtime_error("row \"" + row.call + "\" appears twice");
    if (row.server != "game" && row.server != "log server" && row.server != "-")
      throw std::runtime_error("row \"" + row.call + "\": server \"" + row.server + "\" is not game, log server or -");
    // Both sides must agree: "-" with requests fails, and so does a named server with "nothing".
    // The parameterised test relies on it when it treats "-" as a row with an empty list.
    if ((row.server == "-") != row.requests.empty())
      throw std::runtime_error("row \"" + row.call + "\": the server is - exactly when nothing is sent");
    table.push_back(std::move(row));
  }
  return table;
}

const std::vector<Row>& documentRows() {
  // Read at the first call and kept until the program ends, so references and iterators into the
  // rows stay valid. If the reading throws, nothing is kept and the next call reads again.
  static const std::vector<Row> rows = readRequestTable(readFile(sourceDir() + "/docs/scripting.md"));
  return rows;
}

// A documented request against a sent one; "…" stands for any text.
bool matches(std::string_view documented, std::string_view sent) {
  const std::size_t any = documented.find(kAnyText);
  // With no ellipsis left the texts must be equal to the last character. This also ends the
  // recursion, and is why `…&id=25` does not fit a request that ends in `&id=255`.
  if (any == std::string_view::npos) return documented == sent;
  if (!sent.starts_with(documented.substr(0, any))) return false;
  // The ellipsis is several bytes long in UTF-8, so it is skipped by its size and not by 1.
  const std::string_view rest = documented.substr(any + kAnyText.size());
  // Tries each length for the free text, from none up to the whole remainder. The bound includes
  // sent.size(), so that "GET /a…" also fits "GET /a": the rest is empty, and so is the tail. The
  // prefix check above ensures that `any` does not exceed sent.size().
  for (std::size_t from = any; from <= sent.size(); ++from)
    if (matches(rest, sent.substr(from))) return true;
  return false;
}

// The received requests against a row: its ordered ones first, in that order, then the others in any
// order (each matched to the first documented one left that fits: the rows' requests do not overlap).
bool sameRequests(const Row& row, const std::vector<std::string>& received) {
  // Equal sizes keep the indexing of `received` in range, and they make the loops below
  // sufficient: if each received request finds a documented one of its own, none of the documented
  // ones is left over.
  if (received.size() != row.requests.size()) return false;
  for (std::size_t i = 0; i < row.ordered; ++i)
    if (!matches(row.requests[i], received[i])) return false;
  // Marks the documented requests already used, so that a row with "GET /c" twice needs two
  // received ones and a single entry cannot serve for both.
  std::vector<bool> taken(row.requests.size(), false);
  for (std::size_t i = row.ordered; i < received.size(); ++i) {
    // The search starts behind the ordered requests, which the loop above has already paired by
    // position.
    std::size_t j = row.ordered;
    while (j < row.requests.size() && (taken[j] || !matches(row.requests[j], received[i]))) ++j;
    if (j == row.requests.size()) return false;
    taken[j] = true;
  }
  return true;
}

// ---- The servers, and what they received

// "METHOD PATH?QUERY" of a received request, whether its target named the whole address or not.
std::string sentLine(const RecordedRequest& request) {
  return request.method + " " + request.path + (request.query.empty() ? "" : "?" + request.query);
}

// The requests the server received, once it has at least `atLeast` and then none for a while: a status
// load runs behind a page, after the page has been answered.
std::vector<std::string> settledRequests(const HttpTestServer& server, std::size_t atLeast) {
  // The result is not looked at: if fewer requests come, the list returned is simply shorter and
  // the caller's comparison reports it.
  server.waitForRequests(atLeast, std::chrono::seconds(10));
  std::size_t count = server.requests().size();
  // Ends at the first half second without a new request, and after 20 rounds, about ten seconds,
  // in any case. Even with `atLeast` 0 one such pause is waited out, which is how a caller finds
  // out that nothing was sent.
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t now = server.requests().size();
    if (now == count) break;
    count = now;
  }
  std::vector<std::string> lines;
  // The records are fetched again here, so a request that came after the last count is still in
  // the list.
  for (const auto& request : server.requests()) lines.push_back(sentLine(request));
  return lines;
}

// The requests named by logs/info/http-log.txt, as "METHOD TARGET": a line ends with the address, followed
// by the form fields for a POST.
std::vector<std::string> httpLogRequests(const GameWorld& world) {
  const std::string path = world.work() + "/logs/info/http-log.txt";
  std::vector<std::string> requests;
  // Before the program has written the log there are no requests in it; the caller then counts
  // from 0.
  if (!std::filesystem::exists(path)) return requests;
  for (const std::string& line : linesOf(readFile(path))) {
    // Lines without this mark name no request and are passed over. The 4 added below is the length
    // of "ms] ".
    const std::size_t message = line.find("ms] ");
    if (message == std::string::npos) continue;
    const std::string text = line.substr(message + 4);
    const std::size_t blank = text.find(' ');
    // The method is told from the blank alone: "/use.php x=2" becomes "POST /use.php", and
    // "/main.php", which has none, becomes "GET /main.php". With npos as its length, substr()
    // takes the whole text.
    requests.push_back((blank == std::string::npos ? "GET " : "POST ") + text.substr(0, blank));
  }
  return requests;
}

// One for each road, so that no request, script or log line passes from one test to the next.
// Members are destroyed in reverse order, which keeps the log server standing until the world that
// was pointed at it is gone.
struct Stage {
  FakeGameServer logServer;
  GameWorld world;
  TempDir botOutput;
};

// The game's answers beyond GameWorld's own.
const std::string kChatAck = R"({"output":"sent","msgs":[]})";
// The delimiter `js` is needed because the text itself contains `)"`, after the number in
// parentheses, which would end a plain raw string there.
const std::string kWhoisAnswer =
    R"js({"output":"<a target=mainpane href=\"showplayer.php?who=1234567\">Bob</a> (#1234567)","msgs":[]})js";
const std::string kChallengeLogin = "loginname=Tester&password=&challenge=abc123&response=c0ffee";
const std::string kPwdQuery = "pwd=" + std::string(kPwd);

// Called before the road's `prepare`, so that a road can route one of these paths anew, as the one
// with the slow /redirect.php does. The targets of the two redirects differ in their `from`, which
// tells in the received requests which redirect led to /main.php.
void routeMore(Stage& stage) {
  HttpTestServer& game = stage.world.game;
  game.route("/redirect.php", FakeResponse::redirect(302, "/main.php?from=redirect"));
  game.route("/use.php", FakeResponse::redirect(302, "/main.php?from=use"));
  game.route("/newchatmessages.php", FakeResponse::json(R"({"msgs":[],"last":"900"})"));
  // One path serves two kinds of road: the `whois` line gets an answer with a player's name and
  // number in it, any other chat line the plain acknowledgement.
  game.route("/submitnewchat.php", [](const RecordedRequest& request) {
    return FakeResponse::json(request.query.find("whois") != std::string::npos ? kWhoisAnswer : kChatAck);
  });
  game.route("/favicon.ico", FakeResponse::html("icon"));
  stage.logServer.route("/tavix/latest-version", FakeResponse::html("3.9-3\n"));
  stage.logServer.route("/tavix/ascension-log",
                        FakeResponse::html("stored\nlogid: 0123456789abcdefghijklmnopqrstuvwxyz0123\n"));
}

// The game forgets the session at /logout.php, as a game does: its status then sends you to log in.
void forgetSessionAtLogout(Stage& stage) {
  // Shared by the two handlers below, which outlive this function, hence the shared pointer. It is
  // atomic because one request sets it and another reads it, possibly on different threads.
  auto loggedOut = std::make_shared<std::atomic<bool>>(false);
  stage.world.game.route("/logout.php", [loggedOut](const RecordedRequest&) {
    *loggedOut = true;
    return FakeResponse::html(gamePage("Bye", "Logged out."));
  });
  stage.world.game.route("/api.php", [loggedOut](const RecordedRequest& request) {
    // Both conditions are needed: after the logout the cookie may still be sent, and must no
    // longer count as a session.
    const bool session = !*loggedOut && hasSessionCookie(request);
    return session ? FakeResponse::json(std::string(kStatusAnswer)) : FakeResponse::redirect(302, "/login.php");
  });
}

// The pass-through of the example intercept.lua, with `code` run on /tavix-automation-script; `kept` is a
// table that lives as long as the script's state.
std::string interceptRunning(const std::string& code) {
  // The example script ends in a `return` of its own, so it is wrapped in a function that is
  // called at once; its result becomes `passOn` and its locals stay inside. The newlines after the
  // inserted texts keep a closing Lua comment from swallowing what follows. `kept` stands outside
  // the returned function, so a value stored by one request is there for the next. "call done" is
  // reached only if `code` ran to its end, and runInIntercept() looks for it.
  return "-- scripts/intercept.lua: runs the call under test on /tavix-automation-script.\n"
         "local passOn = (function()\n" +
         readFile(sourceDir() + "/examples/scripts/intercept.lua") +
         "\nend)()\n"
         "local kept = {}\n"
         "return function(input)\n"
         "  if input.requestpath == '/tavix-automation-script' then\n" +
         code +
         "\n    return 'call done', '/done.php'\n"
         "  end\n"
         "  return passOn(input)\n"
         "end\n";
}

// A sendchat.lua that runs `code` for the chat line "/call" and sends every other line as typed.
std::string sendchatRunning(const std::string& code) {
  // The answer for "/call" is JSON, as the chat expects, and carries the "call done" that
  // runInSendchat() looks for. `code` runs inside the loop over the parameters, once for each
  // `graf` that matches, and the return after it ends the loop.
  return "-- scripts/sendchat.lua: runs the call under test for the line /call.\n"
         "return function(input)\n"
         "  for _, p in ipairs(parse_request_param_string(input.raw_input_params)) do\n"
         "    if p.key == 'graf' and p.value == '/call' then\n" +
         code +
         "\n      return table_to_json({ output = 'call done', msgs = {} })\n"
         "    end\n"
         "  end\n"
         "  return ''\n"
         "end\n";
}

// A failure here does not end the test: the requests are still compared afterwards, and the whole
// raw answer is printed.
void expectHolds(const RawAnswer& answer, std::string_view part) {
  EXPECT_NE(answer.body().find(part), std::string::npos) << answer.raw;
}

// The call made on /tavix-automation-script (the intercept.lua of `interceptRunning`).
void runInIntercept(Stage& stage) {
  expectHolds(stage.world.ask("/tavix-automation-script?" + kPwdQuery), "call done");
}
// The call made for the chat line "/call" (the sendchat.lua of `sendchatRunning`).
void runInSendchat(Stage& stage) {
  // `%2F` is the escaped slash of "/call"; the script compares against the unescaped text.
  expectHolds(stage.world.ask("/submitnewchat.php?playerid=7&" + kPwdQuery + "&graf=%2Fcall&j=1"), "call done");
}

// The settings page sets the character variable "favourite"; an empty value removes it.
void setFavourite(Stage& stage, const std::string& value) {
  // Name and value go into the address as they are, so a value must not need escaping. The `+` in
  // the action stands for a blank. The road that removes the variable first sets it to 42 in its
  // `before`, so that there is something to remove.
  const std::string change = "&action=set+state&stateset=character&name=favourite&value=" + value;
  expectHolds(stage.world.ask("/custom-settings?" + kPwdQuery + change), "Empty page.");
}

// The table in roads() names these fields with designated initialisers, which must follow the
// order of declaration, so moving a field here breaks entries there. The test calls `prepare`
// before the program starts, then makes the warm click, then calls `before`, and only `act` is
// counted.
struct Road {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  std::string id;    // names the test
  std::string call;  // the first cell of its row
  std::function<void(Stage&)> prepare = [](Stage&) {};  // scripts and routes, before the program starts
  // When false, the warm click is left out whatever `warm` says, and the proxy's output is not
  // printed after a failure.
  bool proxy = true;                                     // the proxy runs; else `act` runs the program itself
  bool warm = true;                                      // a click first: the game session is under way
  std::function<void(Stage&)> before = [](Stage&) {};   // after that click, not counted
  std::set<std::string> unlogged = {};                  // requests of its row that http-log.txt does not name
  // The one function without a default: a road that leaves it out would throw when the test calls
  // it.
  std::function<void(Stage&)> act;                      // counted
};

std::function<void(Stage&)> intercept(const std::string& code) {
  // The code is captured by value, because the function is kept in the static table and runs long
  // after the argument is gone.
  return [code](Stage& stage) { stage.world.writeScript("intercept.lua", interceptRunning(code)); };
}
std::function<void(Stage&)> sendchat(const std::string& code) {
  return [code](Stage& stage) { stage.world.writeScript("sendchat.lua", sendchatRunning(code)); };
}

// Counts up, so that each run is a real change: the first stores "1", the next "2". A fixed value
// would be a change only the first time, which is what the set_state_unchanged road uses on
// purpose.
const std::string kStoreDay = "set_state('day', 'visits', tostring(1 + (tonumber(get_state('day', 'visits')) or 0)))";

// Roads that depend on earlier state build it in `before`, where requests do not count. For
// set_state_fight the script's `kept.n` is 1 in that run, which stores a `day` variable as well;
// in the counted run it is 2 and only the `fight` variable changes, from "1" to "2". The
// set_state_fight_first road leaves that first run out, so nothing has been stored when its call
// is made.
const std::vector<Road>& roads() {
  static const std::vector<Road> table = {
      {.id = "first_click",
       .call = "the first click of a game session",
       .warm = false,
       .act = [](Stage& s) { expectHolds(s.world.ask("/main.php"), "Welcome to the game."); }},
      {.id = "click",
       .call = "a click",
       .act = [](Stage& s) { expectHolds(s.world.ask("/main.php"), "Welcome to the game."); }},
      {.id = "click_redirected",
       .call = "a click that the game redirects once",
       .act = [](Stage& s) { expectHolds(s.world.ask("/redirect.php"), "Welcome to the game."); }},
      {.id = "post_redirected",
       .call = "a form posted, that the game redirects once",
       .act =
           [](Stage& s) {
             const auto answer = s.world.post("/use.php", "x=2");
             // ASSERT_TRUE leaves only this lambda, which keeps an empty answer from being
             // dereferenced below; the test itself goes on and compares the requests.
             ASSERT_TRUE(answer);
             expectHolds(*answer, "Welcome to the game.");
           }},
      {.id = "click_logged_out",
       .call = "a click while logged out",
       .prepare =
           [](Stage& s) {
             // Here the page depends on the cookie, as it does in a game with logins. The road
             // turns `warm` off because that click is made logged in; its `before` makes the
             // session's first click without the cookie instead.
             s.world.game.route("/main.php", [](const RecordedRequest& request) {
               return hasSessionCookie(request) ? FakeResponse::html(gamePage("Main", "Welcome to the game."))
                                                  : FakeResponse::redirect(302, "/login.php");
             });
           },
       .warm = false,
       .before = [](Stage& s) { expectHolds(s.world.ask("/main.php", false), "Please log in."); },
       .act = [](Stage& s) { expectHolds(s.world.ask("/main.php", false), "Please log in."); }},
      {.id = "raw_submit_page_get",
       .call = "`raw_submit_page(\"GET\", url)`",
       .prepare = intercept("raw_submit_page('GET', '/second.php')"),
       .act = runInIntercept},
      {.id = "raw_submit_page_get_redirected",
       .call = "`raw_submit_page(\"GET\", url)` that the game redirects once",
       .prepare = intercept("raw_submit_page('GET', '/redirect.php')"),
       .act = runInIntercept},
      {.id = "raw_submit_page_post",
       .call = "`raw_submit_page(\"POST\", url, params)`",
       .prepare = intercept("raw_submit_page('POST', '/second.php', { { key = 'x', value = '2' } })"),
       .act = runInIntercept},
      {.id = "raw_submit_page_post_redirected",
       .call = "`raw_submit_page(\"POST\", url, params)` that the game redirects once",
       .prepare = intercept("raw_submit_page('POST', '/use.php', { { key = 'x', value = '2' } })"),
       .act = runInIntercept},
      {.id = "raw_async_submit_page",
       .call = "`raw_async_submit_page(\"GET\", url)`, its function called twice",
       .prepare = intercept("local page = raw_async_submit_page('GET', '/second.php')\npage()\npage()"),
       .act = runInIntercept},
      {.id = "raw_async_submit_page_redirected_first",
       .call = "two `raw_async_submit_page(\"GET\", url)` calls, the first redirected once",
       .prepare =
           [](Stage& s) {
             // intercept() only builds a function, so it is called at once with the stage to write
             // the script.
             intercept(
                 "local first = raw_async_submit_page('GET', '/redirect.php')\n"
                 "local second = raw_async_submit_page('GET', '/second.php')\n"
                 "first()\nsecond()")(s);
             // The redirect takes a moment to come back, as over a network: the second page is started
             // before it does.
             s.world.game.route("/redirect.php", [](const RecordedRequest&) {
               std::this_thread::sleep_for(std::chrono::milliseconds(200));
               return FakeResponse::redirect(302, "/main.php?from=redirect");
             });
           },
       .act = runInIntercept},
      {.id = "blocked_click",
       .call = "a click while `block_lua_scripting` is in force",
       .prepare = intercept("block_lua_scripting()"),
       .before = runInIntercept,
       .act = [](Stage& s) { expectHolds(s.world.ask("/main.php"), "Page loading blocked."); }},
      {.id = "set_state_changed",
       .call = "`set_state` of an `ascension` or `day` variable, changed",
       .prepare = intercept(kStoreDay),
       .act = runInIntercept},
      {.id = "set_state_twice",
       .call = "two such changes in one call of a script",
       .prepare = intercept(kStoreDay + "\nset_state('ascension', 'goal', tostring(os.time()))"),
       .act = runInIntercept},
      {.id = "set_state_unchanged",
       .call = "`set_state` that leaves the copied statesets as they were last stored",
       .prepare = intercept("set_state('day', 'visits', '1')"),
       .before = runInIntercept,
       .act = runInIntercept},
      {.id = "set_state_fight_first",
       .call = "`set_state` of a `fight` variable, nothing stored yet in this game session",
       .prepare = intercept("set_state('fight', 'rounds', tostring(os.time()))"),
       .act = runInIntercept},
      {.id = "set_state_fight",
       .call = "`set_state` of a `fight` variable",
       .prepare = intercept("kept.n = (kept.n or 0) + 1\n"
                            "if kept.n == 1 then set_state('day', 'visits', '1') end\n"
                            "set_state('fight', 'rounds', tostring(kept.n))"),
       .before = runInIntercept,
       .act = runInIntercept},
      {.id = "set_state_session",
       .call = "`set_state` of a `session` variable",
       .prepare = intercept("set_state('session', 'pages', tostring(os.time()))"),
       .act = runInIntercept},
      {.id = "status_info",
       .call = "`get_status_info()`, `get_inventory_counts()`",
       .prepare = intercept("get_status_info()\nget_inventory_counts()"),
       .act = runInIntercept},
      {.id = "item_info",
       .call = "`get_api_itemid_info(id)`, its function called",
       .prepare = intercept("get_api_itemid_info(25)()"),
       .act = runInIntercept},
      {.id = "item_info_again",
       .call = "the function of `get_api_itemid_info` called again",
       .prepare = intercept("kept.item = kept.item or get_api_itemid_info(25)\nkept.item()"),
       .before = runInIntercept,
       .act = runInIntercept},
      {.id = "player_id",
       .call = "`get_player_id(name)`",
       .prepare = sendchat("get_player_id('Bob')"),
       .act = runInSendchat},
      {.id = "character_name",
       .call = "`get_character_name()`",
       .prepare = sendchat("get_character_name()"),
       .act = runInSendchat},
      {.id = "latest_version",
       .call = "`get_latest_tavix_version()`",
       .prepare = intercept("get_latest_tavix_version()"),
       .act = runInIntercept},
      {.id = "log_upload",
       .call = "a log upload (`/custom-logs?which=...`)",
       .prepare =
           [](Stage& s) {
             // Stands in for the parsing of a log, so that the upload has its information without
             // a log having been played.
             s.world.writeScript("parselog.lua", "set_log_info(77, 'Tester', 3, 'key')\nreturn { pages = 1 }\n");
           },
       .act =
           [](Stage& s) {
             expectHolds(s.world.ask("/custom-logs?which=Tester-3&" + kPwdQuery), "Log uploaded to server");
           }},
      {.id = "custom_settings_set",
       .call = "`/custom-settings` that sets or removes a variable of a copied stateset",
       .act = [](Stage& s) { setFavourite(s, "42"); }},
      {.id = "custom_settings_remove",
       .call = "`/custom-settings` that sets or removes a variable of a copied stateset",
       .before = [](Stage& s) { setFavourite(s, "42"); },
       .act = [](Stage& s) { setFavourite(s, ""); }},
      {.id = "local_pages",
       .call = "tavix's other local pages, and `/custom-settings` without `action`",
       .act =
           [](Stage& s) {
             // Three pages are asked for in one road, so a request sent by any of them fails the
             // row.
             expectHolds(s.world.ask("/tavix-test"), "Tavix is alive.");
             expectHolds(s.world.ask("/custom-clear-lua-script-cache?" + kPwdQuery), "Cleared Lua script cache.");
             expectHolds(s.world.ask("/custom-settings?" + kPwdQuery), "Empty page.");
           }},
      {.id = "chat_poll",
       .call = "a chat poll",
       .act = [](Stage& s) { expectHolds(s.world.ask("/newchatmessages.php?lasttime=0"), "\"last\":\"900\""); }},
      {.id = "chat_send",
       .call = "a chat line sent",
       .act =
           [](Stage& s) {
             expectHolds(s.world.ask("/submitnewchat.php?playerid=7&" + kPwdQuery + "&graf=hello&j=1"), kChatAck);
           }},
      {.id = "login",
       .call = "the login",
       .prepare =
           [](Stage& s) {
             // The same path shows the form and takes it. Only the POST gives out the session
             // cookie, so the page asked for in `before` leaves the browser logged out.
             s.world.game.route("/login.php", [](const RecordedRequest& request) {
               if (request.method != "POST") return FakeResponse::html(gamePage("Login", "Please log in."));
               FakeResponse answer = FakeResponse::redirect(302, "/main.php");
               answer.headers.insert(answer.headers.begin(), {"Set-Cookie", std::string(kSessionCookie) + "; path=/"});
               return answer;
             });
           },
       .warm = false,
       .before = [](Stage& s) { expectHolds(s.world.ask("/login.php", false), "Please log in."); },
       // The login form is sent outside the game session.
       .unlogged = {"POST /login.php"},
       .act =
           [](Stage& s) {
             const auto answer = s.world.post("/login.php", kChallengeLogin, false);
             ASSERT_TRUE(answer);
             // The login's redirect has to reach the browser as a 302. This differs from the
             // redirected pages of the roads above, where the answer is already the page at the
             // end.
             EXPECT_EQ(answer->status, 302) << answer->raw;
           }},
      {.id = "logout",
       .call = "the logout, nothing stored yet in this game session",
       .prepare = forgetSessionAtLogout,
       .act = [](Stage& s) { expectHolds(s.world.ask("/logout.php"), "Logged out."); }},
      {.id = "logout_stored",
       .call = "the logout, the copy stored since its last change",
       .prepare =
           [](Stage& s) {
             // The logout is prepared as in the road before. The script is added so that `before`
             // can make a change and have it stored, leaving nothing new to store at the counted
             // logout.
             forgetSessionAtLogout(s);
             intercept(kStoreDay)(s);
           },
       .before = runInIntercept,
       .act = [](Stage& s) { expectHolds(s.world.ask("/logout.php"), "Logged out."); }},
      {.id = "bot_login",
       .call = "bot mode, with a bot script that calls nothing",
       .prepare =
           [](Stage& s) {
             routeChallengeLogin(s.world.game, "9f8e7d", kSessionCookie);
             // No proxy is started on this road, so the directory that http-log.txt is read from
             // is made here.
             std::filesystem::create_directories(s.world.work() + "/logs/info");
             writeFile(s.world.work() + "/bot.lua", "-- bot.lua: calls nothing.\nreturn function(input) end\n");
           },
       .proxy = false,
       .warm = false,
       // The login goes around the game session.
       .unlogged = {"GET /", "POST /login.php"},
       .act =
           [](Stage& s) {
             // A copy, so the two login variables are set for the bot alone.
             auto env = s.world.environment();
             env["TAVIX_BOT_LOGIN"] = "Tester";
             env["TAVIX_BOT_PASSWORD_MD5"] = "5f933566e6a228758725650790720349";
             TavixProcess bot(s.world.work(), s.botOutput.path(), env, {"--runbotscript", "bot.lua"});
             // Waiting for the exit puts the whole run before the counting. An exit code other
             // than 0 fails with both outputs shown, while the requests are still compared
             // afterwards.
             EXPECT_EQ(bot.waitForExit(), std::optional<int>(0)) << bot.standardOutput() << bot.standardError();
           }},
      {.id = "favicon",
       .call = "`/favicon.ico`",
       .act = [](Stage& s) { expectHolds(s.world.ask("/favicon.ico"), "icon"); }},
  };
  return table;
}

// ---- The tests

TEST(RequestsPerCall, EveryRowHasARoadAndEveryRoadARow) {
  std::set<std::string> rows, played;
  for (const Row& row : documentRows()) rows.insert(row.call);
  // Two roads may share a row, as setting and removing a variable do; in the set their common text
  // counts once.
  for (const Road& road : roads()) played.insert(road.call);
  std::vector<std::string> unplayed, undocumented;
  // set_difference needs sorted ranges, which the sets provide. It is taken both ways because each
  // direction finds only one kind of gap.
  std::set_difference(rows.begin(), rows.end(), played.begin(), played.end(), std::back_inserter(unplayed));
  std::set_difference(played.begin(), played.end(), rows.begin(), rows.end(), std::back_inserter(undocumented));
  EXPECT_EQ(unplayed, std::vector<std::string>{}) << "rows of docs/scripting.md that this test does not play";
  EXPECT_EQ(undocumented, std::vector<std::string>{}) << "roads of this test without a row in docs/scripting.md";
}

// Each case is written back as one line, so that a parsed table and an error can be compared in
// the same way. The cases also cover columns in another order and each error that the reader
// raises itself.
TEST(RequestsPerCall, TheTableIsReadByItsColumnTitles) {
  const std::string marker = std::string(kMarker) + "\n";
  struct Case {
    std::string doc;
    std::string read;  // "call: server: requests; ..." or the error
  };
  const std::vector<Case> cases = {
      {marker + "| call | server | requests, in order |\n|---|---|---|\n| a | game | `GET /a.php`, then `POST /b.php?x…` |\n"
                "| b | - | nothing |\n",
       "a: game: GET /a.php + POST /b.php?x…; b: -: "},
      {marker + "| call | server | requests, in order |\n|---|---|---|\n"
                "| a | game | `GET /a`, then in any order: `GET /b`, `GET /c` |\n| b | game | then in any order: `GET /d` |\n",
       "a: game: GET /a ~ GET /b + GET /c; b: game:  ~ GET /d"},
      {marker + "| server | requests, in order | call |\n|---|---|---|\n| log server | `GET /v` | c |\n",
       "c: log server: GET /v"},
      {marker + "| call | requests, in order |\n|---|---|\n| a | nothing |\n", "no column \"server\""},
      {marker + "| call | server | requests, in order |\n|---|---|---|\n| a | game | `GET /a` |\n| a | game | `GET /b` |\n",
       "row \"a\" appears twice"},
      {marker + "| call | server | requests, in order |\n|---|---|---|\n| a | game | `FETCH /a` |\n",
       "not a request \"METHOD /path\": `FETCH /a`"},
      {marker + "| call | server | requests, in order |\n|---|---|---|\n| a | game | none |\n",
       "no request in the cell \"none\" (write nothing for none)"},
      {marker + "| call | server | requests, in order |\n|---|---|---|\n| a | game | nothing |\n",
       "row \"a\": the server is - exactly when nothing is sent"},
      {marker + "| call | server | requests, in order |\n|---|---|---|\n| a | web | `GET /a` |\n",
       "row \"a\": server \"web\" is not game, log server or -"},
      {marker + "| call | server | requests, in order |\n|---|---|---|\n| a | game |\n", "row 1 has 2 cells, the header 3"},
  };
  for (const Case& c : cases) {
    std::string read;
    try {
      for (const Row& row : readRequestTable(c.doc)) {
        std::string requests;
        // " ~ " marks the first request of the any-order part, also when that is the first of all:
        // with ordered 0 the row reads "b: game:  ~ GET /d", with two blanks. When all are
        // ordered, `i` never reaches `ordered` and no mark appears.
        for (std::size_t i = 0; i < row.requests.size(); ++i)
          requests += (i == row.ordered ? " ~ " : i == 0 ? "" : " + ") + row.requests[i];
        read += (read.empty() ? "" : "; ") + row.call + ": " + row.server + ": " + requests;
      }
    } catch (const std::runtime_error& e) {
      // Replaces whatever had been read, so an error case is compared by its message alone.
      read = e.what();
    }
    EXPECT_EQ(read, c.read) << c.doc;
  }
}

TEST(RequestsPerCall, AnEllipsisStandsForAnyText) {
  struct Case {
    std::string documented, sent;
    bool same;
  };
  const Case cases[] = {
      {"GET /main.php", "GET /main.php", true},
      {"GET /main.php", "GET /main.php?x=1", false},
      {"GET /main.php", "POST /main.php", false},
      {"GET /api.php?what=status…", "GET /api.php?what=status,inventory&for=x", true},
      {"GET /api.php?what=status…", "GET /api.php?what=item&id=25", false},
      {"GET /api.php?what=item…&id=25", "GET /api.php?what=item&for=tavix&id=25", true},
      {"GET /api.php?what=item…&id=25", "GET /api.php?what=item&for=tavix&id=255", false},
      {"GET /a…", "GET /a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.documented, c.sent), c.same) << c.documented << " / " << c.sent;
}

TEST(RequestsPerCall, RequestsAfterThenInAnyOrderMayComeInAnyOrder) {
  // The first two are ordered, the two equal ones are not. Three received requests fail by the
  // count, and "GET /d" fails because the one "GET /c" still free does not fit it.
  const Row row{"a", "game", {"GET /a", "GET /b?…", "GET /c", "GET /c"}, 2};
  struct Case {
    std::vector<std::string> received;
    bool same;
  };
  const Case cases[] = {
      {{"GET /a", "GET /b?x", "GET /c", "GET /c"}, true},
      {{"GET /a", "GET /c", "GET /b?x", "GET /c"}, false},  // the ordered ones keep their order
      {{"GET /a", "GET /b?x", "GET /c"}, false},
      {{"GET /a", "GET /b?x", "GET /c", "GET /d"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameRequests(row, c.received), c.same) << ::testing::PrintToString(c.received);
  // With only the first one ordered, /b and /c may change places, but /a may not come second.
  const Row loose{"b", "game", {"GET /a", "GET /b?…", "GET /c"}, 1};
  EXPECT_TRUE(sameRequests(loose, {"GET /a", "GET /c", "GET /b?x"}));
  EXPECT_FALSE(sameRequests(loose, {"GET /c", "GET /a", "GET /b?x"}));
}

// The parameter is the road's id and not the Road, whose functions could not be printed usefully
// in a failure.
class RequestsPerCallRow : public ::testing::TestWithParam<std::string> {};

TEST_P(RequestsPerCallRow, SendsWhatItsRowSays) {
  // Dereferenced without a check, since the ids come from roadIds(), which reads the same table.
  const Road& road = *std::find_if(roads().begin(), roads().end(), [](const Road& r) { return r.id == GetParam(); });
  const auto& rows = documentRows();
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.call == road.call; });
  ASSERT_TRUE(row != rows.end()) << "docs/scripting.md has no row \"" << road.call << "\"";

  Stage stage;
  GameWorld& world = stage.world;
  // Has to be set before the program starts: a process gets its environment when it is launched.
  world.extraEnvironment["TAVIX_LOG_SERVER"] = stage.logServer.baseUri();
  routeMore(stage);
  road.prepare(stage);
  if (road.proxy) world.start();
  // An exception from a request is turned into a failure below, so that the program's output at
  // the end of the test is still printed.
  try {
    if (road.proxy && road.warm) {
      // The game session's first page: its status first, the page, the status again.
      expectHolds(world.ask("/main.php"), "Welcome to the game.");
      // Waits for all three requests, so that the status load behind the page is over before the
      // road goes on.
      settledRequests(world.game, 3);
    }
    road.before(stage);
    // A status load still running from `before` would otherwise arrive after the records are
    // cleared and be counted as part of the call.
    settledRequests(world.game, 0);
    world.game.clearRequests();
    stage.logServer.clearRequests();
    // The log file is not cleared like the servers' records, so its length is remembered and only
    // later lines are looked at.
    const std::size_t loggedBefore = httpLogRequests(world).size();

    road.act(stage);
    const std::size_t documented = row->requests.size();
    // The server of the row is given time to reach the documented count; the other is asked with 0
    // and only has to stay quiet. Requests beyond the count are still collected, and then fail the
    // comparison.
    const auto game = settledRequests(world.game, row->server == "game" ? documented : 0);
    const auto log = settledRequests(stage.logServer, row->server == "log server" ? documented : 0);
    // A row with "-" falls to the game here: its empty list requires that the game received
    // nothing, and the check of `other` requires the same of the log server.
    const auto& received = row->server == "log server" ? log : game;
    const auto& other = row->server == "log server" ? game : log;
    EXPECT_TRUE(sameRequests(*row, received)) << "documented: " << ::testing::PrintToString(row->requests)
                      << "\nreceived:   " << ::testing::PrintToString(received);
    EXPECT_EQ(other, std::vector<std::string>{}) << "the other server received requests";

    // http-log.txt names each request sent to the game, in order, but those sent outside the game session.
    std::vector<std::string> shouldLog;
    // For a row of the log server or of "-" the list stays empty, so http-log.txt must not have
    // gained a request.
    if (row->server == "game")
      for (const std::string& request : received)
        if (!road.unlogged.contains(request)) shouldLog.push_back(request);
    std::vector<std::string> logged;
    // The log may be written a little later than the request arrives, so the file is read again
    // until it has enough lines. "At least" lets surplus lines end the wait too, and the
    // comparison below then shows them.
    eventually(
        [&] {
          const auto all = httpLogRequests(world);
          // The smaller of the two numbers keeps the start inside the list, should fewer lines be
          // read now than were counted before.
          logged.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(loggedBefore, all.size())), all.end());
          return logged.size() >= shouldLog.size();
        },
        std::chrono::seconds(5));
    // Where the row leaves an order open, the log and the server may have seen the requests in
    // different orders, so both lists are sorted. A fully ordered row is compared in sequence.
    if (row->ordered < documented) {
      std::sort(logged.begin(), logged.end());
      std::sort(shouldLog.begin(), shouldLog.end());
    }
    EXPECT_EQ(logged, shouldLog) << "http-log.txt";
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // Also runs after failures that did not end the test. Without a proxy there is no such process
  // to ask for its output.
  if (HasFailure() && road.proxy) std::cerr << "tavix's output:\n" << world.process().standardOutput();
}

std::vector<std::string> roadIds() {
  std::vector<std::string> ids;
  for (const Road& road : roads()) ids.push_back(road.id);
  return ids;
}

// The last argument names each test by its road's id instead of a number, so a single road can be
// picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Docs, RequestsPerCallRow, ::testing::ValuesIn(roadIds()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace tavix::test
