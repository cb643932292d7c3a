// The built program end to end: start-up, its own pages, and pages relayed to a fake game server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "support/fake_game_server.hpp"
#include "support/local_client.hpp"
#include "support/temp_dir.hpp"
#include "tavix_process.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

const char* const kNineDirectories[] = {"cache",     "cache/data",  "cache/files",
                                        "logs",      "logs/chat",   "logs/scripts",
                                        "logs/info", "logs/parsed", "scripts/custom-autoload"};

const std::string kWarning1 = "WARNING: Trying to start without required files in the \"scripts\" directory.";
const std::string kWarning2 = "         Did you unzip the files correctly?";
const std::string kDone = "INFO: Done! (main finished)";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class ProxyE2eTest : public ::testing::Test {
 protected:
  ProxyE2eTest() {
    std::filesystem::create_directories(work());
    std::filesystem::create_directories(output());
  }
  std::string work() const { return dir_.path() + "/work"; }
  std::string output() const { return dir_.path() + "/output"; }

  void giveScripts() {
    std::filesystem::create_directories(work() + "/scripts");
    writeFile(work() + "/scripts/process-page.lua", "-- present\n");
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"TAVIX_PORT", std::to_string(port_)},
            {"TAVIX_SERVER", game_.baseUri() + "/"},
            {"TAVIX_LAUNCH_BROWSER", "0"},
            {"TAVIX_DIRECTORY", dir_.path() + "/base"},
            {"TAVIX_USE_PROXY_SERVER", std::nullopt},
            {"TAVIX_LISTEN_ADDRESS", std::nullopt}};
  }

  // Starts the proxy with the scripts in place and waits until it answers.
  TavixProcess& startProxy() {
    giveScripts();
    process_.emplace(work(), output(), environment());
    EXPECT_TRUE(waitUntilAlive(port_)) << process_->standardOutput() << process_->standardError();
    return *process_;
  }

  std::optional<RawAnswer> get(std::string_view target, std::string_view headers = "") {
    return getLocal(port_, target, headers);
  }

  TempDir dir_;
  FakeGameServer game_;
  int port_ = freeLocalPort();
  std::optional<TavixProcess> process_;
};

TEST_F(ProxyE2eTest, WithoutTheRequiredScriptNothingIsCreatedAndTheStartFails) {
  TavixProcess tavix(work(), output(), environment());
  ASSERT_EQ(tavix.waitForExit(), std::optional<int>(0)) << tavix.standardError();
  auto lines = linesOf(tavix.standardOutput());
  ASSERT_EQ(lines.size(), 4u) << tavix.standardOutput();
  EXPECT_EQ(lines[0], kWarning1);
  EXPECT_EQ(lines[1], kWarning2);
  EXPECT_TRUE(lines[2].starts_with("mainError: ")) << lines[2];
  EXPECT_NE(lines[2].find("logs/info/"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], kDone);
  EXPECT_TRUE(std::filesystem::is_empty(work()));
}

TEST_F(ProxyE2eTest, StartCreatesTheNineDirectoriesAndKeepsWhatIsThere) {
  std::filesystem::create_directories(work() + "/logs/info");
  writeFile(work() + "/logs/info/http-log.txt", "earlier line\n");
  TavixProcess& tavix = startProxy();
  EXPECT_EQ(linesOf(tavix.standardOutput()).at(0), "INFO: Starting...");
  for (const char* directory : kNineDirectories)
    EXPECT_TRUE(std::filesystem::is_directory(work() + "/" + directory)) << directory;
  EXPECT_EQ(readFile(work() + "/logs/info/http-log.txt"), "earlier line\n");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/base/logs/chat/chat-log.sqlite3"));
}

TEST_F(ProxyE2eTest, UnreadablePortIsAMainErrorAndANormalEnd) {
  giveScripts();
  auto env = environment();
  env["TAVIX_PORT"] = "abc";
  TavixProcess tavix(work(), output(), env);
  ASSERT_EQ(tavix.waitForExit(), std::optional<int>(0)) << tavix.standardError();
  EXPECT_EQ(tavix.standardOutput(),
            "INFO: Starting...\n"
            "mainError: Internal error: read_e error: for type Maybe Integer: (\"abc\",Nothing)\n" +
                kDone + "\n");
}

TEST_F(ProxyE2eTest, InterruptAndTerminateEndTheProxyNormally) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    TavixProcess& tavix = startProxy();
    tavix.signal(signal);
    ASSERT_EQ(tavix.waitForExit(), std::optional<int>(0)) << tavix.standardError();
    auto lines = linesOf(tavix.standardOutput());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "mainError: user interrupt");
    EXPECT_EQ(lines.back(), kDone);
    process_.reset();
    port_ = freeLocalPort();
  }
}

TEST_F(ProxyE2eTest, CommandLineChoosesTheMode) {
  giveScripts();
  auto env = environment();
  env["TAVIX_PORT"] = "abc";  // the proxy mode ends at once
  const std::vector<std::vector<std::string>> proxyArgs = {
      {}, {"--runbotscript"}, {"--runbotscript", "a.lua", "b"}, {"--RUNBOTSCRIPT", "bot.lua"}, {"x", "bot.lua"}};
  for (const auto& args : proxyArgs) {
    TavixProcess tavix(work(), output(), env, args);
    EXPECT_EQ(tavix.waitForExit(), std::optional<int>(0));
    EXPECT_TRUE(tavix.standardOutput().starts_with("INFO: Starting...\n")) << tavix.standardOutput();
  }
  TavixProcess bot(work(), output(), env, {"--runbotscript", "bot.lua"});
  EXPECT_EQ(bot.waitForExit(), std::optional<int>(1));
  EXPECT_FALSE(bot.standardError().empty());
  EXPECT_EQ(bot.standardOutput().find(kDone), std::string::npos);
}

TEST_F(ProxyE2eTest, OwnPagesAndShutdownRefusals) {
  startProxy();
  auto alive = get("/tavix-test");
  ASSERT_TRUE(alive);
  EXPECT_EQ(
      alive->raw,
      "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nTavix is alive.");
  const std::string denied = "<html><body><p style=\"color: darkorange\">Denied.</p></body></html>";
  for (const char* target : {"/tavix-shutdown", "/tavix-shutdown?secretkey=0123456789abcdef0123456789abcdef",
                             "/tavix-shutdown?secretkey=x&secretkey=y"}) {
    auto answer = get(target);
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->body(), denied) << target;
  }
  EXPECT_TRUE(waitUntilAlive(port_, 5s));
  EXPECT_FALSE(process_->waitForExit(0ms).has_value());
  EXPECT_TRUE(game_.requests().empty());
}

TEST_F(ProxyE2eTest, RelaysAPageWithTheBrowsersCookieAndTheProxysUserAgent) {
  game_.route("/main.php", FakeResponse::html("<html>main page \xe9</html>"));
  startProxy();
  auto answer = get("/main.php?x=1", "Cookie: PHPSESSID=abc123; other=1\r\nUser-Agent: TestBrowser/1.0\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->raw,
            "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "<html>main page \xe9</html>");
  auto received = game_.requestsTo("/main.php");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].query, "x=1");
  EXPECT_EQ(received[0].header("Cookie"), std::optional<std::string>("PHPSESSID=abc123; other=1"));
  EXPECT_EQ(received[0].header("User-Agent"),
            std::optional<std::string>("tavix/3.9-2-devidevo (linux) TestBrowser/1.0"));
}

TEST_F(ProxyE2eTest, PagesOneAfterTheOtherWhileAHeldChatRequestBlocksNothing) {
  std::promise<void> releasePage, releaseChat;
  std::shared_future<void> pageGate = releasePage.get_future().share(), chatGate = releaseChat.get_future().share();
  game_.route("/slow.php", [pageGate](const RecordedRequest&) {
    pageGate.wait_for(20s);
    return FakeResponse::html("slow");
  });
  game_.route("/newchatmessages.php", [chatGate](const RecordedRequest&) {
    chatGate.wait_for(20s);
    return FakeResponse::json("{\"msgs\":[]}");
  });
  game_.route("/main.php", FakeResponse::html("main"));
  startProxy();

  // Two sessions, so their game-server requests go through different workers: only the proxy's one
  // page queue can hold the second page back.
  const std::string sessionA = "Cookie: PHPSESSID=aaaa\r\n";
  const std::string sessionB = "Cookie: PHPSESSID=bbbb\r\n";
  auto chat = std::async(std::launch::async, [&] { return get("/newchatmessages.php", sessionA); });
  ASSERT_TRUE(game_.waitForRequests(1, 10s));
  auto slow = std::async(std::launch::async, [&] { return get("/slow.php", sessionA); });
  ASSERT_TRUE(game_.waitForRequests(2, 10s));
  auto second = std::async(std::launch::async, [&] { return get("/main.php", sessionB); });
  EXPECT_FALSE(game_.waitForRequests(3, 500ms)) << "the second page request did not wait for the first";
  releasePage.set_value();
  auto slowAnswer = slow.get();
  auto secondAnswer = second.get();
  ASSERT_TRUE(slowAnswer && secondAnswer);
  EXPECT_EQ(slowAnswer->body(), "slow");
  EXPECT_EQ(secondAnswer->body(), "main");
  // The held chat request has not been answered; a page of its own session still goes through.
  EXPECT_EQ(chat.wait_for(0ms), std::future_status::timeout);
  auto third = get("/main.php", sessionA);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body(), "main");
  releaseChat.set_value();
  auto chatAnswer = chat.get();
  ASSERT_TRUE(chatAnswer);
  EXPECT_EQ(chatAnswer->raw,
            "HTTP/1.1 200 \r\nContent-Type: application/json; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "{\"msgs\":[]}");
  auto order = game_.requests();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[1].path, "/slow.php");
  EXPECT_EQ(order[2].path, "/main.php");
}

TEST_F(ProxyE2eTest, FailingHandlerGivesThe500PageAndTheNextRequestIsServed) {
  FakeResponse broken;
  broken.raw = "not http at all\r\n\r\n";
  game_.route("/broken.php", broken);
  game_.route("/main.php", FakeResponse::html("main"));
  startProxy();
  auto failed = get("/broken.php");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->head(), "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache");
  EXPECT_TRUE(failed->body().starts_with("Error:\n\nNetwork connection error while loading /broken.php (exception: "))
      << failed->body();
  auto next = get("/main.php");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body(), "main");
}

TEST_F(ProxyE2eTest, GarbledRequestLineGetsTheRequestErrorPage) {
  startProxy();
  auto answer = exchangeRaw(port_, "GARBLED\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->head(), "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache");
  EXPECT_TRUE(answer->body().starts_with("Error getting request from browser: ")) << answer->body();
  EXPECT_TRUE(eventually([&] {
    return process_->standardOutput().find("WARNING: error receiving browser request: ") != std::string::npos;
  }));
  EXPECT_TRUE(game_.requests().empty());
}

TEST_F(ProxyE2eTest, LeadingSlashesAreOne) {
  game_.route("/main.php", FakeResponse::html("main"));
  startProxy();
  auto answer = get("//main.php");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "main");
  auto received = game_.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/main.php");
}

TEST_F(ProxyE2eTest, AbsoluteFormRequestNeverReachesAnotherHost) {
  FakeGameServer other;
  other.route("/secret.php", FakeResponse::html("other host"));
  game_.route("/secret.php", FakeResponse::html("game server"));
  startProxy();
  auto answer = get(other.baseUri() + "/secret.php?a=1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "game server");
  EXPECT_TRUE(other.requests().empty());
  auto received = game_.requestsTo("/secret.php");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].query, "a=1");
}

}  // namespace
}  // namespace tavix::test
