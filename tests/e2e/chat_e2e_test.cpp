// The chat relay end to end: the tavix program against the fake game server, a session logged in by
// its cookie, with the example chat scripts or fixture scripts that show what they were given.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel/util/sqlite.hpp"
#include "support/deadline.hpp"
#include "support/game_world.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

const std::string kJsonHead =
    "HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\nCache-Control: no-cache";

// A poll answer with one message of each kind the chat tables sort apart, and a public message whose
// mid is already taken.
const std::string kPollAnswer =
    R"({"msgs":[{"type":"public","mid":"501","time":"900","channel":"clan","who":{"id":"123"},"msg":"hello-from-the-game"},)"
    R"({"type":"public","mid":501,"time":"901","channel":"clan","who":{"id":"123"},"msg":"the same mid again"},)"
    R"({"type":"private","time":"902","who":{"id":"77"},"msg":"psst"},)"
    R"({"type":"event","time":"903","msg":"a bell rings"},)"
    R"({"type":"public","msg":"no time at all"}],"last":"903"})";
const std::string kHtmlPollAnswer = "<html><body>The chat is down.</body></html>";
const std::string kAnswerBeforeError = R"({"msgs":[{"type":"event","time":"904","msg":"before the error"}]})";

// The game's answer to a sent line names the line's case (the query's "case" value).
std::string ackAnswer(const std::string& name) {
  return R"({"output":"sent","msgs":[{"type":"event","time":"100","msg":"ack )" + name + R"("}]})";
}

std::string queryValue(const std::string& query, const std::string& name) {
  const std::string lead = name + "=";
  for (std::size_t at = 0; at <= query.size();) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    if (query.compare(at, lead.size(), lead) == 0) return query.substr(at + lead.size(), end - at - lead.size());
    at = end + 1;
  }
  return "";
}

// The game's chat paths: polls answered by their query, sent lines acknowledged, an icon.
void routeChat(GameWorld& world) {
  world.game.route("/newchatmessages.php", [](const RecordedRequest& request) {
    if (!queryValue(request.query, "html").empty()) return FakeResponse::html(kHtmlPollAnswer);
    if (!queryValue(request.query, "broken").empty()) return FakeResponse::json(kAnswerBeforeError);
    if (!queryValue(request.query, "moved").empty()) return FakeResponse::redirect(302, "/newchatmessages.php?html=2");
    return FakeResponse::json(kPollAnswer);
  });
  world.game.route("/submitnewchat.php", [](const RecordedRequest& request) {
    return FakeResponse::json(ackAnswer(queryValue(request.query, "case")));
  });
  FakeResponse icon;
  icon.headers = {{"Content-Type", "image/x-icon"}, {"X-Game", "1"}};
  icon.body = std::string("\x00\x01icon\xff\xfe", 8);
  world.game.route("/favicon.ico", icon);
}

// The chat database's rows, each table's cells joined by "|".
using ChatRows = std::map<std::string, std::vector<std::string>>;

ChatRows readChatRows(const GameWorld& world) {
  const std::string path = world.base() + "/logs/chat/chat-log.sqlite3";
  // Read from a copy: a reader of the live file could hold the lock just when the writer commits.
  const std::string copy = world.base() + "/chat-copy.sqlite3";
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  qel::util::Database db = qel::util::Database::open(copy);
  const std::map<std::string, std::string> selects = {
      {"public", "SELECT mid, time, channel, playerid, msg FROM public ORDER BY mid"},
      {"private", "SELECT time, playerid, msg FROM private ORDER BY idx"},
      {"other", "SELECT time, msg FROM other ORDER BY idx"},
      {"unrecognized", "SELECT rawjson FROM unrecognized ORDER BY idx"},
      {"oldchat", "SELECT text FROM oldchat ORDER BY idx"},
  };
  ChatRows rows;
  for (const auto& [table, select] : selects) {
    auto& joined = rows[table];
    for (const auto& row : qel::util::runDbQuery(db, select, {})) {
      std::string line;
      for (const auto& cell : row) line += (line.empty() ? "" : "|") + cell.valueOr("NULL");
      joined.push_back(line);
    }
  }
  return rows;
}

// The chat rows once `done` holds for them (the writer commits a moment after the answer).
ChatRows chatRowsOnce(const GameWorld& world, const std::function<bool(const ChatRows&)>& done) {
  ChatRows rows;
  eventually([&] {
    try {
      rows = readChatRows(world);
    } catch (const std::exception&) {
      return false;  // not created yet, or the writer holds the file a moment
    }
    return done(rows);
  });
  return rows;
}

// What no chat request may cause: a status load, the state copy, a page-load row.
void expectNothingOfThePageRoad(const GameWorld& world) {
  EXPECT_TRUE(world.game.requestsTo("/api.php").empty());
  EXPECT_TRUE(world.game.requestsTo("/actionbar.php").empty());
  EXPECT_FALSE(std::filesystem::exists(world.base() + "/logs/raw"));
}

// What a failed chat script run prints after its own lines: the lead, the error's message, a line
// feed and the traceback, both as the script run printed them ("lua-call error: ", "call-traceback: ").
std::string scriptErrorLine(const std::string& out, const std::string& lead, const std::string& script) {
  const std::string messageLead = "lua-call error: ", tracebackLead = "\ncall-traceback: ";
  const std::size_t message = out.find(messageLead), traceback = out.find(tracebackLead, message);
  const std::size_t end = out.find("\n" + lead, traceback);
  if (message == std::string::npos || traceback == std::string::npos || end == std::string::npos) return "(none)";
  return lead + "error running code (" + script + "):\n" +
         out.substr(message + messageLead.size(), traceback - message - messageLead.size()) + "\n" +
         out.substr(traceback + tracebackLead.size(), end - traceback - tracebackLead.size());
}

TEST(ChatE2e, PollIsRecordedAsSentThenShownToChatLua) {
  GameWorld world;
  routeChat(world);
  // Waits (at most 8 s) until the poll's first message is in the chat database file, then shows what
  // it was given; a query with "broken" makes it fail.
  world.writeScript("chat.lua", "local db = '" + world.base() + R"lua(/logs/chat/chat-log.sqlite3'
return function(input)
  if string.find(input.requestquery, "broken", 1, true) then error("chat.lua broken on purpose") end
  local seen = false
  local deadline = os.time() + 8
  repeat
    local f = io.open(db, "rb")
    if f then seen = string.find(f:read("*a"), "hello-from-the-game", 1, true) ~= nil; f:close() end
  until seen or os.time() > deadline
  return (seen and "rows first" or "no rows yet") .. "|" .. input.path .. "|" .. input.query .. "|" ..
    input.requestpath .. "|" .. input.requestquery .. "|" .. input.raw_input_params .. "|" .. input.text
end
)lua");
  TavixProcess& tavix = world.start();

  // The icon: the game's bytes, answered as JSON without the game's headers, not shown to chat.lua.
  auto icon = world.get("/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->head(), kJsonHead);
  EXPECT_EQ(icon->body(), std::string("\x00\x01icon\xff\xfe", 8));
  EXPECT_EQ(world.game.requestsTo("/favicon.ico").size(), 1u);

  struct Case {
    std::string target;
    std::string body;  // what the browser gets
  };
  const std::string params = R"([("lasttime","0"),("j","1"),("lasttime","0"),("j","1")])";
  const Case cases[] = {
      {"/newchatmessages.php?lasttime=0&j=1",
       "rows first|/newchatmessages.php|?lasttime=0&j=1|/newchatmessages.php|?lasttime=0&j=1|" + params + "|" +
           kPollAnswer},
      {"/newchatmessages.php?html=1",
       R"(rows first|/newchatmessages.php|?html=1|/newchatmessages.php|?html=1|[("html","1"),("html","1")]|)" +
           kHtmlPollAnswer},
      // chat.lua fails: the game's answer unchanged.
      {"/newchatmessages.php?broken=1", kAnswerBeforeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = world.get(c.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->head(), kJsonHead);
    EXPECT_EQ(answer->body(), c.body);
  }
  const std::string out = tavix.standardOutput();
  const std::string printed = scriptErrorLine(out, "chat error: ", "scripts/chat.lua");
  EXPECT_NE(printed.find("chat.lua broken on purpose"), std::string::npos) << out;
  EXPECT_NE(out.find("\n" + printed + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("WARNING: unrecognized chat type"), std::string::npos) << out;

  const ChatRows rows = chatRowsOnce(world, [](const ChatRows& r) { return r.at("other").size() >= 2; });
  const ChatRows expected = {
      {"public", {"501|900|clan|123|hello-from-the-game"}},
      {"private", {"902|77|psst"}},
      {"other", {"903|a bell rings", "904|before the error"}},
      {"unrecognized", {R"({"type":"public","msg":"no time at all"})"}},
      {"oldchat", {kHtmlPollAnswer}},
  };
  EXPECT_EQ(rows, expected);

  // A poll the game redirects: chat.lua gets the requested query's pairs, then the retrieved one's.
  auto moved = world.get("/newchatmessages.php?moved=1&j=3");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->body(),
            R"(rows first|/newchatmessages.php|?html=2|/newchatmessages.php|?moved=1&j=3|)"
            R"([("moved","1"),("j","3"),("html","2")]|)" +
                kHtmlPollAnswer);

  // A poll with a form: the form goes to the game, and chat.lua gets its fields after the pairs.
  auto posted = world.post("/newchatmessages.php?html=3", "j=2&k=a+b");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body(),
            R"(rows first|/newchatmessages.php|?html=3|/newchatmessages.php|?html=3|)"
            R"([("html","3"),("html","3"),("j","2"),("k","a b")]|)" +
                kHtmlPollAnswer);
  const auto polls = world.game.requestsTo("/newchatmessages.php");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.back().method, "POST");
  EXPECT_EQ(polls.back().query, "html=3");
  EXPECT_EQ(polls.back().body, "j=2&k=a+b");
  expectNothingOfThePageRoad(world);
}

TEST(ChatE2e, SendChatLuaDecidesWhatIsSentAndSentChatLuaSeesTheAnswer) {
  GameWorld world;
  routeChat(world);
  world.writeScript("sendchat.lua", R"lua(return function(input)
  local case = string.match(input.requestquery, "case=(%a+)")
  if case == "unchanged" then return "" end
  if case == "raw" or input.requestquery == "" then return "//tavix:sendgraf:/who me" end
  if case == "answer" then return '{"output":"answered by sendchat.lua"}' end
  if case == "params" then return "params " .. input.raw_input_params end
  if case == "quoted" then return '{"output":"type //tavix:sendgraf:/who me to send a raw line"}' end
  error("sendchat.lua broken on purpose")
end
)lua");
  // Waits (at most 8 s) until the acknowledged line is in the chat database file, then notes whether
  // it was and what it was given.
  world.writeScript("sentchat.lua", "local db = '" + world.base() + R"lua(/logs/chat/chat-log.sqlite3'
return function(input)
  local ack = string.match(input.text, '"msg":"(ack %a+)"')
  local seen = false
  local deadline = os.time() + 8
  repeat
    local f = io.open(db, "rb")
    if f then seen = ack ~= nil and string.find(f:read("*a"), ack, 1, true) ~= nil; f:close() end
  until seen or os.time() > deadline
  local saw = assert(io.open("sentchat-saw.txt", "ab"))
  saw:write(seen and "rows first|" or "no rows yet|", input.text, "\n")
  saw:close()
end
)lua");
  TavixProcess& tavix = world.start();

  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> form;  // a POST body, else a GET
    int status;
    std::string answer;                      // the browser's body (its start for the 500 page)
    std::optional<std::string> gameQuery;    // absent: the game receives nothing
  };
  const Case cases[] = {
      {"unchanged", "/submitnewchat.php?playerid=7&pwd=abc&case=unchanged&graf=hello%20there&j=1", std::nullopt, 200,
       ackAnswer("unchanged"), "playerid=7&pwd=abc&case=unchanged&graf=hello%20there&j=1"},
      // The query is written anew from its pairs, the typed line replaced; the form goes as it came.
      {"raw", "/submitnewchat.php?playerid=7&pwd=a%2Fb&case=raw&graf=hello+there&j=1", "via=post&x=a+b", 200,
       ackAnswer("raw"), "playerid=7&pwd=a/b&case=raw&graf=/who+me&j=1"},
      {"answer", "/submitnewchat.php?case=answer&graf=hi", std::nullopt, 200, R"({"output":"answered by sendchat.lua"})",
       std::nullopt},
      // sendchat.lua gets the query's pairs, then the form's.
      {"params", "/submitnewchat.php?case=params&graf=q", "graf=typed+line", 200,
       R"(params [("case","params"),("graf","q"),("graf","typed line")])", std::nullopt},
      // The raw-send prefix counts only at the start: elsewhere the text is an answer like any other.
      {"quoted", "/submitnewchat.php?case=quoted&graf=hi", std::nullopt, 200,
       R"({"output":"type //tavix:sendgraf:/who me to send a raw line"})", std::nullopt},
      {"broken", "/submitnewchat.php?case=broken&graf=x%26y", std::nullopt, 200, ackAnswer("broken"),
       "case=broken&graf=x%26y"},
      // No query, so no line to replace: the request fails.
      {"no query", "/submitnewchat.php", std::nullopt, 500, "Error:\n\nInternal error: ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sentBefore = world.game.requestsTo("/submitnewchat.php").size();
    auto answer = c.form ? world.post(c.target, *c.form) : world.get(c.target);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, c.status) << answer->raw;
    if (c.status == 200) {
      EXPECT_EQ(answer->head(), kJsonHead);
      EXPECT_EQ(answer->body(), c.answer);
    } else {
      EXPECT_TRUE(answer->body().starts_with(c.answer)) << answer->body();
    }
    const auto sent = world.game.requestsTo("/submitnewchat.php");
    ASSERT_EQ(sent.size(), sentBefore + (c.gameQuery ? 1 : 0));
    if (c.gameQuery) {
      EXPECT_EQ(sent.back().query, *c.gameQuery);
      EXPECT_EQ(sent.back().method, c.form ? "POST" : "GET");
      EXPECT_EQ(sent.back().body, c.form.value_or(""));
    }
  }
  const std::string out = tavix.standardOutput();
  const std::string printed = scriptErrorLine(out, "sendchat error: ", "scripts/sendchat.lua");
  EXPECT_NE(printed.find("sendchat.lua broken on purpose"), std::string::npos) << out;
  EXPECT_NE(out.find("\n" + printed + "\n"), std::string::npos) << out;

  // sentchat.lua saw the game's answer to each line sent, and nothing else, each once it was recorded.
  EXPECT_EQ(readFile(world.work() + "/sentchat-saw.txt"), "rows first|" + ackAnswer("unchanged") + "\nrows first|" +
                                                              ackAnswer("raw") + "\nrows first|" +
                                                              ackAnswer("broken") + "\n");
  const ChatRows rows = chatRowsOnce(world, [](const ChatRows& r) { return r.at("other").size() >= 3; });
  EXPECT_EQ(rows.at("other"), (std::vector<std::string>{"100|ack unchanged", "100|ack raw", "100|ack broken"}));
  expectNothingOfThePageRoad(world);
}

TEST(ChatE2e, ExampleScriptsRelayChatOverTheChatConnectionOnly) {
  GameWorld world;
  routeChat(world);
  world.start();
  auto poll = world.get("/newchatmessages.php?lasttime=0");
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->head(), kJsonHead);
  EXPECT_EQ(poll->body(), kPollAnswer);
  auto send = world.get("/submitnewchat.php?playerid=7&pwd=abc&case=example&graf=hi+all");
  ASSERT_TRUE(send);
  EXPECT_EQ(send->body(), ackAnswer("example"));
  ASSERT_EQ(world.game.requestsTo("/submitnewchat.php").size(), 1u);
  EXPECT_EQ(world.game.requestsTo("/submitnewchat.php")[0].query, "playerid=7&pwd=abc&case=example&graf=hi+all");
  ASSERT_TRUE(world.get("/favicon.ico"));
  const ChatRows rows = chatRowsOnce(world, [](const ChatRows& r) { return r.at("other").size() >= 2; });
  EXPECT_EQ(rows.at("public"), std::vector<std::string>{"501|900|clan|123|hello-from-the-game"});
  EXPECT_EQ(rows.at("other"), (std::vector<std::string>{"903|a bell rings", "100|ack example"}));
  expectNothingOfThePageRoad(world);

  // The chat connection's lines in the HTTP log.
  const auto http = world.logLinesOnceWritten("http-log.txt", "/favicon.ico");
  for (const char* path : {"/newchatmessages.php?lasttime=0", "/submitnewchat.php?playerid=7", "/favicon.ico"}) {
    bool tagged = false;
    for (const auto& line : http) tagged = tagged || (line.find(path) != std::string::npos && line.find("] w [") != std::string::npos);
    EXPECT_TRUE(tagged) << path << "\n" << ::testing::PrintToString(http);
  }
  // A page request after them: once its lines are written, whatever chat had queued would be too.
  ASSERT_TRUE(world.get("/main.php"));
  world.logLinesOnceWritten("timing-log.txt", "making response");
  world.logLinesOnceWritten("files-downloaded.txt", "proxy:/main.php");
  for (const char* log : {"timing-log.txt", "files-downloaded.txt", "lua-log.txt"}) {
    const std::string path = world.work() + "/logs/info/" + log;
    const auto lines = std::filesystem::exists(path) ? linesOf(readFile(path)) : std::vector<std::string>{};
    for (const char* chat : {"newchatmessages", "submitnewchat", "favicon", "chat.lua"}) {
      EXPECT_FALSE(anyLineContains(lines, chat)) << log << " has " << chat;
    }
  }
}

TEST(ChatE2e, ChatIsAnsweredWhileAPageIsHeldAndTwoChatRequestsRunAtOnce) {
  GameWorld world;
  routeChat(world);
  // The page stays with the game until released; released at the end whatever happens.
  struct Gate {
    std::promise<void> promise;
    bool open = false;
    void release() {
      if (!open) promise.set_value();
      open = true;
    }
    ~Gate() { release(); }
  } gate;
  std::shared_future<void> pageGate = gate.promise.get_future().share();
  world.game.route("/slow.php", [pageGate](const RecordedRequest&) {
    pageGate.wait_for(20s);
    return FakeResponse::html(gamePage("Slow", "At last."));
  });
  // The send waits (at most 8 s) for the poll's chat.lua to have run.
  world.writeScript("sendchat.lua", R"lua(return function(input)
  local started = assert(io.open("send-started", "wb")); started:close()
  local deadline = os.time() + 8
  repeat
    local ran = io.open("poll-ran", "rb")
    if ran then ran:close(); return "saw the poll" end
  until os.time() > deadline
  return "alone"
end
)lua");
  world.writeScript("chat.lua", R"lua(return function(input)
  local ran = assert(io.open("poll-ran", "wb")); ran:close()
  return input.text
end
)lua");
  world.start();
  const int port = world.port;
  const std::string cookie = "Cookie: " + std::string(kSessionCookie) + "\r\n";

  // Two chat requests of one session at once.
  auto send = startDetached([port, cookie] { return getLocal(port, "/submitnewchat.php?graf=hi", cookie, 20s); });
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(world.work() + "/send-started"); }));
  auto poll = world.get("/newchatmessages.php");
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->body(), kPollAnswer);
  auto sent = send.await("the send", 25s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body(), "saw the poll");

  // A chat request while the page worker waits for the game.
  auto page = startDetached([port, cookie] { return getLocal(port, "/slow.php", cookie, 30s); });
  ASSERT_TRUE(eventually([&] { return !world.game.requestsTo("/slow.php").empty(); }));
  auto held = world.get("/newchatmessages.php?during=page");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body(), kPollAnswer);
  EXPECT_FALSE(page.finishedWithin(0ms)) << "the page was answered before the chat poll";
  gate.release();
  auto pageAnswer = page.await("the held page");
  ASSERT_TRUE(pageAnswer);
  EXPECT_NE(pageAnswer->body().find("At last."), std::string::npos) << pageAnswer->body();
}

}  // namespace
}  // namespace tavix::test
