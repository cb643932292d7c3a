// The bot-script mode end to end: the tavix program with "--runbotscript FILE" against the fake game
// server, which hands out a challenge on its front page and a session cookie for the login.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "support/game_world.hpp"
#include "qel/util/util.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLogin = "Bot Tester";
constexpr const char* kPasswordMd5 = "5f4dcc3b5aa765d61d8327deb882cf99";
constexpr const char* kChallenge = "9f8e7d";
constexpr const char* kBotSessionId = "bot-session";
constexpr const char* kBotCookie = "PHPSESSID=bot-session";
constexpr const char* kBotAgent = "tavix/3.9-2-devidevo (linux) BotScript/0.1 (bot.lua)";
constexpr const char* kDone = "INFO: Done! (main finished)";

// Loads a page through the page stage and writes its final URL and text to bot-result.txt.
constexpr const char* kBotScript = R"(return function(input)
  local text, url = raw_submit_page("GET", "/main.php", {{key = "from", value = "bot"}})
  local f = assert(io.open("bot-result.txt", "wb"))
  f:write(url, "\n", text)
  f:close()
end
)";

class BotModeE2e : public ::testing::Test {
 protected:
  BotModeE2e() {
    std::filesystem::create_directories(world_.work() + "/logs/info");
    writeFile(world_.work() + "/bot.lua", kBotScript);
    routeChallengeLogin(world_.game, kChallenge, kBotCookie);
    // The bot's session: its id is the one the login handed out, read as PHP reads it (the first of
    // its name in the Cookie header).
    world_.game.route("/api.php", [](const RecordedRequest& request) {
      return request.cookie("PHPSESSID") == kBotSessionId
                 ? FakeResponse::json(R"({"status":{"name":"Bot","turnsplayed":"7","ascensions":"0",)"
                                      R"("daysthisrun":"1","pwd":"aa11"}})")
                 : FakeResponse::redirect(302, "/login.php");
    });
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    auto env = world_.environment();
    env["TAVIX_BOT_LOGIN"] = kLogin;
    env["TAVIX_BOT_PASSWORD_MD5"] = kPasswordMd5;
    // The bot mode takes its own server setting, never the proxy's.
    env["TAVIX_SERVER"] = "http://127.0.0.1:1/";
    return env;
  }

  TavixProcess run(const std::map<std::string, std::optional<std::string>>& env) const {
    return TavixProcess(world_.work(), output_.path(), env, {"--runbotscript", "bot.lua"});
  }

  std::string logFile(const std::string& name) const {
    const std::string path = world_.work() + "/logs/info/" + name;
    return std::filesystem::exists(path) ? readFile(path) : "";
  }

  GameWorld world_;
  TempDir output_;
};

TEST_F(BotModeE2e, LogsInWithTheChallengeAndRunsTheScriptOnTheBotSession) {
  TavixProcess bot = run(environment());
  ASSERT_EQ(bot.waitForExit(), std::optional<int>(0)) << bot.standardOutput() << bot.standardError();
  // The bot mode has no state database: the state load fails at its placeholder, the script still
  // runs, and its page gets no page-load row. The run ends once that row's attempt is over, so its
  // line always comes before the last one.
  EXPECT_EQ(bot.standardOutput(),
            "INFO: Loading local state from database...\n"
            "log:read state from db exception: statestuff\n"
            "loadstate exception: statestuff\n"
            "State invalid while logging and trying to get session state\n"
            "processpage logging error: Internal error: Invalid state while trying to read\n" +
                std::string(kDone) + "\n");

  const auto sent = world_.game.requests();
  ASSERT_GE(sent.size(), 4u);
  const std::string host = world_.game.baseUri().substr(std::string("http://").size());
  EXPECT_EQ(sent[0].raw, "GET " + world_.game.baseUri() + "/ HTTP/1.1\r\nConnection: close\r\nUser-Agent: " +
                             kBotAgent + "\r\nHost: " + host + "\r\n\r\n");
  // The login form, without cookie; the password's hash only enters the response.
  const std::string response = qel::util::md5Hex(std::string(kPasswordMd5) + ":" + kChallenge);
  const std::string form = "loginname=Bot+Tester&challenge=9f8e7d&response=" + response + "&secure=1&loggingin=Yup.";
  EXPECT_EQ(sent[1].raw, "POST " + world_.game.baseUri() + "/login.php HTTP/1.1\r\nConnection: close\r\nUser-Agent: " +
                             kBotAgent +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(form.size()) + "\r\nHost: " + host + "\r\n\r\n" + form);
  // The 302 of the login is not followed; everything after it carries the login's cookie.
  EXPECT_TRUE(world_.game.requestsTo("/main.php").size() == 1);
  for (std::size_t i = 2; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].header("Cookie"), kBotCookie) << sent[i].target;
    EXPECT_EQ(sent[i].header("User-Agent"), kBotAgent) << sent[i].target;
  }
  EXPECT_EQ(world_.game.requestsTo("/main.php").at(0).query, "from=bot");

  // The page went through the page stage (process-page.lua) to the script.
  const std::string result = readFile(world_.work() + "/bot-result.txt");
  EXPECT_EQ(result, world_.game.baseUri() + "/main.php?from=bot\n" + gamePage("Main", "Welcome to the game."));

  // Only the HTTP log is written, every line with the bot's tag: the status load, the page, the
  // status load behind it (the login itself goes around the workers).
  const auto http = linesOf(logFile("http-log.txt"));
  ASSERT_EQ(http.size(), 3u) << logFile("http-log.txt");
  for (const auto& line : http) EXPECT_NE(line.find("] b ["), std::string::npos) << line;
  EXPECT_NE(http[0].find("/api.php"), std::string::npos) << http[0];
  EXPECT_NE(http[1].find("/main.php"), std::string::npos) << http[1];
  EXPECT_NE(http[2].find("/api.php"), std::string::npos) << http[2];
  for (const char* name : {"timing-log.txt", "lua-log.txt", "files-downloaded.txt"}) {
    EXPECT_EQ(logFile(name), "") << name;
  }

  // The login's secrets show nowhere: not on the console, not in any log.
  std::string shown = bot.standardOutput() + bot.standardError();
  for (const auto& entry : std::filesystem::directory_iterator(world_.work() + "/logs/info"))
    shown += readFile(entry.path().string());
  for (const std::string& secret : {std::string(kPasswordMd5), response}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
}

TEST_F(BotModeE2e, ALoginThatRenewsTheSessionIdGoesOnWithTheNewId) {
  // As PHP answers a login that gives the session a new id: the dropped id, then the new one.
  FakeResponse renewed = FakeResponse::redirect(302, "/main.php");
  renewed.headers.emplace_back("Set-Cookie", "PHPSESSID=dropped-id; path=/");
  renewed.headers.emplace_back("Set-Cookie", std::string(kBotCookie) + "; path=/; HttpOnly");
  world_.game.route("/login.php", renewed);
  TavixProcess bot = run(environment());
  ASSERT_EQ(bot.waitForExit(), std::optional<int>(0)) << bot.standardOutput() << bot.standardError();

  const auto sent = world_.game.requests();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[1].path, "/login.php");
  for (std::size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(sent[i].header("Cookie"), kBotCookie) << sent[i].target;
  // The session was the logged-in one: the script got the game's page, not its login page.
  EXPECT_EQ(readFile(world_.work() + "/bot-result.txt"),
            world_.game.baseUri() + "/main.php?from=bot\n" + gamePage("Main", "Welcome to the game."));
  EXPECT_EQ(bot.standardOutput().find("Not logged in"), std::string::npos) << bot.standardOutput();
}

TEST_F(BotModeE2e, ExitStatuses) {
  struct Case {
    std::string what;
    std::map<std::string, std::optional<std::string>> env;
    std::function<void(GameWorld&)> arrange;
    int status;
    std::string stderrText;  // part of standard error ("" for none)
    bool loginSent;
  };
  auto without = [&](const char* variable) {
    auto env = environment();
    env[variable] = std::nullopt;
    return env;
  };
  const std::vector<Case> cases = {
      {"script error", environment(),
       [](GameWorld& world) { writeFile(world.work() + "/bot.lua", "return function() error('bot broke') end\n"); }, 0,
       "", true},
      {"no login name", without("TAVIX_BOT_LOGIN"), nullptr, 1, "TAVIX_BOT_LOGIN", false},
      {"no password", without("TAVIX_BOT_PASSWORD_MD5"), nullptr, 1, "TAVIX_BOT_PASSWORD_MD5", false},
      {"no challenge", environment(),
       [](GameWorld& world) { world.game.route("/", FakeResponse::html("<html>closed</html>")); }, 1, "challenge",
       false},
      {"no script file", environment(),
       [](GameWorld& world) { std::filesystem::remove(world.work() + "/bot.lua"); }, 1, "bot.lua", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(world_.work() + "/bot.lua", kBotScript);
    world_.game.route("/", FakeResponse::html("<input type=hidden name=challenge value=\"" + std::string(kChallenge) +
                                              "\">"));
    world_.game.clearRequests();
    if (c.arrange) c.arrange(world_);
    TavixProcess bot = run(c.env);
    ASSERT_EQ(bot.waitForExit(), std::optional<int>(c.status)) << bot.standardOutput() << bot.standardError();
    const bool done = bot.standardOutput().find(kDone) != std::string::npos;
    EXPECT_EQ(done, c.status == 0) << bot.standardOutput();
    if (c.stderrText.empty()) {
      EXPECT_EQ(bot.standardError(), "");
    } else {
      EXPECT_NE(bot.standardError().find(c.stderrText), std::string::npos) << bot.standardError();
    }
    EXPECT_EQ(!world_.game.requestsTo("/login.php").empty(), c.loginSent);
  }
}

TEST_F(BotModeE2e, InterruptWhileTheScriptWaitsEndsWithStatus252) {
  // The page is held until the test ends; the handler's thread outlives this body, so it owns the gate.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  world_.game.route("/main.php", [gate](const RecordedRequest&) {
    std::unique_lock lock(gate->mutex);
    gate->opened.wait_for(lock, 20s, [&] { return gate->open; });
    return FakeResponse::html("late");
  });
  TavixProcess bot = run(environment());
  EXPECT_TRUE(eventually([&] { return !world_.game.requestsTo("/main.php").empty(); }));
  bot.signal(SIGINT);
  EXPECT_EQ(bot.waitForExit(), std::optional<int>(252)) << bot.standardOutput() << bot.standardError();
  EXPECT_EQ(bot.standardError(), "user interrupt\n");
  EXPECT_EQ(bot.standardOutput().find(kDone), std::string::npos);
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
}

}  // namespace
}  // namespace tavix::test
