// The built program end to end: start-up, its own pages, shutdown, and how the local server queues
// the requests it hands to its handlers, against a fake game server. The working directory holds the
// example scripts with a pass-through printer, and the game has no /api.php, so every page is fetched
// without the character state and reaches the browser unchanged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_game_server.hpp"
#include "support/local_client.hpp"
#include "support/temp_dir.hpp"
#include "support/tavix_process.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

const char* const kNineDirectories[] = {"cache",     "cache/data",  "cache/files",
                                        "logs",      "logs/chat",   "logs/scripts",
                                        "logs/info", "logs/parsed", "scripts/custom-autoload"};

const std::string kWarning1 = "WARNING: Trying to start without required files in the \"scripts\" directory.";
const std::string kWarning2 = "         Did you unzip the files correctly?";
const std::string kDone = "INFO: Done! (main finished)";

const std::string kDenied = "<html><body><p style=\"color: darkorange\">Denied.</p></body></html>";

// The output without the lines of the data-file check, which runs beside the start in a thread of
// its own (its downloads fail here: the source is a closed port).
std::string withoutDataFileLines(const std::string& output) {
  std::string kept;
  for (const std::string& line : linesOf(output)) {
    if (line == "INFO: Updating data files..." || line.starts_with("WARNING: Failed to update data files: ")) continue;
    kept += line + "\n";
  }
  return kept;
}

// Passes every page through unchanged; the page /shutdown-key.php shows the run's shutdown key, as a
// script that builds a shutdown link would read it.
constexpr const char* kTestPrinter = R"(return function(input)
  if input.requestpath == "/shutdown-key.php" then return get_shutdown_secret_key() end
  return input.text
end
)";

// A connected TCP socket to address:port, or -1 when the connection is refused.
int connectTo(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool connects(const char* address, int port) {
  const int fd = connectTo(address, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The bytes answered to /tavix-test at address:port ("" when nothing is answered within the timeouts).
std::string testPageAt(const char* address, int port) {
  const int fd = connectTo(address, port);
  if (fd < 0) return "";
  const std::string_view request = "GET /tavix-test HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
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
    std::filesystem::copy(sourceDir() + "/examples/scripts", work() + "/scripts",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    writeFile(work() + "/scripts/printer.lua", kTestPrinter);
  }

  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"TAVIX_PORT", std::to_string(port_)},
            {"TAVIX_SERVER", game_.baseUri() + "/"},
            {"TAVIX_LAUNCH_BROWSER", "0"},
            {"TAVIX_DIRECTORY", dir_.path() + "/base"},
            {"TAVIX_USE_PROXY_SERVER", std::nullopt},
            {"TAVIX_LISTEN_ADDRESS", std::nullopt},
            // Nothing of a test goes past this machine.
            {"TAVIX_DATAFILE_SOURCE", "http://127.0.0.1:9"},
            {"TAVIX_LOG_SERVER", "http://127.0.0.1:9"},
            {"TAVIX_BOT_SERVER", "http://127.0.0.1:9/"},
            {"TAVIX_BOT_LOGIN", std::nullopt},
            {"TAVIX_BOT_PASSWORD_MD5", std::nullopt}};
  }

  // Starts the proxy with the scripts in place and waits until it answers.
  TavixProcess& startProxy() {
    giveScripts();
    process_.emplace(work(), output(), environment());
    EXPECT_TRUE(process_->waitUntilServing(port_)) << process_->standardOutput() << process_->standardError();
    return *process_;
  }

  std::optional<RawAnswer> get(std::string_view target, std::string_view headers = "") {
    return getLocal(port_, target, headers);
  }

  // The run's shutdown key, through the test printer.
  std::string shutdownKey() {
    game_.route("/shutdown-key.php", FakeResponse::html("page"));
    auto answer = get("/shutdown-key.php");
    EXPECT_TRUE(answer);
    return answer ? answer->body() : "";
  }

  // The game-server requests that carry the cookie.
  std::vector<RecordedRequest> requestsWithCookie(const std::string& cookie) const {
    std::vector<RecordedRequest> found;
    for (auto& request : game_.requests())
      if (request.header("Cookie") == cookie) found.push_back(request);
    return found;
  }

  TempDir dir_;
  FakeGameServer game_;
  // Held for the whole test: a proxy started again starts on the same port, which nobody took meanwhile.
  const ReservedPort reservedPort_;
  const int port_ = reservedPort_.number();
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

TEST_F(ProxyE2eTest, WithoutTheRequiredScriptButWithItsLogsTheProxyStillListens) {
  std::filesystem::create_directories(work() + "/logs/info");
  process_.emplace(work(), output(), environment());
  ASSERT_TRUE(process_->waitUntilServing(port_)) << process_->standardOutput() << process_->standardError();
  auto lines = linesOf(process_->standardOutput());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kWarning1);
  EXPECT_EQ(lines[1], kWarning2);
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work()))
    if (entry.is_directory()) made.push_back(std::filesystem::relative(entry.path(), work()).string());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"logs", "logs/info"}));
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
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "Internal error: read_e error: for type Maybe Integer: (\"abc\",Nothing)"},
      // A number no port has would otherwise name another port once cut to 16 bits.
      {"70000", "Internal error: TAVIX_PORT is not a port number: 70000"},
  };
  for (const auto& [setting, error] : cases) {
    auto env = environment();
    env["TAVIX_PORT"] = setting;
    TavixProcess tavix(work(), output(), env);
    ASSERT_EQ(tavix.waitForExit(), std::optional<int>(0)) << tavix.standardError();
    EXPECT_EQ(withoutDataFileLines(tavix.standardOutput()), "INFO: Starting...\nmainError: " + error + "\n" + kDone + "\n");
  }
}

TEST_F(ProxyE2eTest, PortInUseIsAMainErrorAndTheFirstProxyGoesOn) {
  startProxy();
  const std::string second = dir_.path() + "/second";
  std::filesystem::create_directories(second);
  TavixProcess late(work(), second, environment());
  ASSERT_EQ(late.waitForExit(), std::optional<int>(0)) << late.standardError();
  auto lines = linesOf(late.standardOutput());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("mainError: bind")) << late.standardOutput();
  EXPECT_EQ(lines.back(), kDone);
  EXPECT_TRUE(waitUntilAlive(port_, 5s));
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
  // The bot-script mode catches nothing: without its login it ends with status 1.
  TavixProcess bot(work(), output(), env, {"--runbotscript", "bot.lua"});
  EXPECT_EQ(bot.waitForExit(), std::optional<int>(1));
  EXPECT_FALSE(bot.standardError().empty());
  EXPECT_EQ(bot.standardOutput().find(kDone), std::string::npos);
}

TEST_F(ProxyE2eTest, ListensOnLoopbackOnlyUnlessTheSettingNamesAnotherAddress) {
  startProxy();
  // Bound to 127.0.0.1 itself, not to every interface: another local address is refused.
  EXPECT_FALSE(connects("127.0.0.2", port_));
  process_.reset();

  auto env = environment();
  env["TAVIX_LISTEN_ADDRESS"] = "127.0.0.2";
  process_.emplace(work(), output(), env);
  EXPECT_TRUE(eventually([&] { return testPageAt("127.0.0.2", port_).ends_with("\r\n\r\nTavix is alive."); }, 20s))
      << process_->standardOutput();
  EXPECT_FALSE(connects("127.0.0.1", port_));
  process_.reset();

  env["TAVIX_LISTEN_ADDRESS"] = "localhost";
  TavixProcess refused(work(), output(), env);
  ASSERT_EQ(refused.waitForExit(), std::optional<int>(0)) << refused.standardError();
  auto lines = linesOf(refused.standardOutput());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "mainError: TAVIX_LISTEN_ADDRESS is not an IPv4 address: localhost");
  EXPECT_EQ(lines.back(), kDone);
}

TEST_F(ProxyE2eTest, BrowserOpensUnlessTheSettingIsExactlyZero) {
  const std::string bin = dir_.path() + "/bin";
  const std::string opened = dir_.path() + "/opened.txt";
  std::filesystem::create_directories(bin);
  writeFile(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n");
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  for (std::optional<std::string> setting : {std::optional<std::string>(), std::optional<std::string>("00"),
                                             std::optional<std::string>("false"), std::optional<std::string>("0")}) {
    SCOPED_TRACE(setting.value_or("(unset)"));
    std::filesystem::remove(opened);
    auto env = environment();
    env["TAVIX_LAUNCH_BROWSER"] = setting;
    env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
    giveScripts();
    process_.emplace(work(), output(), env);
    ASSERT_TRUE(process_->waitUntilServing(port_)) << process_->standardOutput();
    if (setting == "0") {
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(std::filesystem::exists(opened));
    } else {
      const std::string expected = "http://localhost:" + std::to_string(port_) + "/\n";
      EXPECT_TRUE(eventually([&] { return std::filesystem::exists(opened) && readFile(opened) == expected; }))
          << (std::filesystem::exists(opened) ? readFile(opened) : "(not opened)");
    }
    process_.reset();
  }
}

TEST_F(ProxyE2eTest, OwnPagesNeverReachTheGame) {
  startProxy();
  auto alive = get("/tavix-test?x=1");
  ASSERT_TRUE(alive);
  EXPECT_EQ(
      alive->raw,
      "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\nTavix is alive.");
  auto denied = get("/tavix-shutdown?secretkey=0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->raw,
            "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n" + kDenied);
  EXPECT_TRUE(game_.requests().empty());
}

TEST_F(ProxyE2eTest, ShutdownNeedsTheRunsKeyInTheFirstPairAndEndsAfterOneMoreConnection) {
  startProxy();
  const std::string key = shutdownKey();
  ASSERT_EQ(key.size(), 32u) << key;
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;

  for (std::string target : {std::string("/tavix-shutdown"), std::string("/tavix-shutdown?secretkey=wrong"),
                             "/tavix-shutdown?SECRETKEY=" + key, "/tavix-shutdown?secretkey=wrong&secretkey=" + key}) {
    auto answer = get(target);
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->body(), kDenied) << target;
  }
  ASSERT_TRUE(waitUntilAlive(port_, 5s));

  auto closing = get("/tavix-shutdown?secretkey=" + key + "&secretkey=other");
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->raw,
            "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "<html><body><p style=\"color: green\">Closing.</p></body></html>");
  // The accept loop reads the flag only before it waits; when it was already waiting, one more
  // connection lets it see the flag (a slow loop may have seen it already: then the connection is
  // refused or unanswered, which is fine).
  if (!process_->waitForExit(300ms).has_value() && !process_->waitForLine("Shutting down.", 0ms)) {
    (void)exchangeRaw(port_, "GET /tavix-test HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
  }
  ASSERT_EQ(process_->waitForExit(), std::optional<int>(0)) << process_->standardError();
  auto lines = linesOf(process_->standardOutput());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Shutting down.");
  EXPECT_EQ(lines.back(), kDone);

  // The next run has a new key, and the old one no longer opens the door.
  process_.reset();
  startProxy();
  const std::string next = shutdownKey();
  EXPECT_EQ(next.size(), 32u);
  EXPECT_NE(next, key);
  auto stale = get("/tavix-shutdown?secretkey=" + key);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->body(), kDenied);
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
  // No other header of the browser's request goes upstream.
  auto withOthers = get("/main.php", "User-Agent: B\r\nX-Browser-Only: 1\r\nReferer: http://localhost/\r\n");
  ASSERT_TRUE(withOthers);
  received = game_.requestsTo("/main.php");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_FALSE(received[1].header("X-Browser-Only").has_value());
  EXPECT_FALSE(received[1].header("Referer").has_value());
  EXPECT_FALSE(received[1].header("Cookie").has_value());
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
  auto arrived = [&](const char* path, std::size_t count) {
    return eventually([&] { return game_.requestsTo(path).size() >= count; }, 10s);
  };

  // Two sessions, so their game-server requests go through different workers: only the proxy's one
  // page queue can hold the second page back.
  const std::string cookieA = "PHPSESSID=aaaa", cookieB = "PHPSESSID=bbbb";
  const std::string sessionA = "Cookie: " + cookieA + "\r\n", sessionB = "Cookie: " + cookieB + "\r\n";
  auto chat = std::async(std::launch::async, [&] { return get("/newchatmessages.php", sessionA); });
  ASSERT_TRUE(arrived("/newchatmessages.php", 1));
  auto slow = std::async(std::launch::async, [&] { return get("/slow.php", sessionA); });
  ASSERT_TRUE(arrived("/slow.php", 1)) << "a held chat request blocked a page request";
  auto second = std::async(std::launch::async, [&] { return get("/main.php", sessionB); });
  // While the first page is held, the second page's handler has not started: nothing of session B
  // has reached the game.
  EXPECT_FALSE(eventually([&] { return !requestsWithCookie(cookieB).empty(); }, 500ms))
      << "the second page request did not wait for the first";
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
  auto indexOf = [&](const std::string& path, const std::string& cookie) {
    return std::find_if(order.begin(), order.end(),
                        [&](const RecordedRequest& r) { return r.path == path && r.header("Cookie") == cookie; }) -
           order.begin();
  };
  EXPECT_LT(indexOf("/slow.php", cookieA), indexOf("/main.php", cookieB));
}

TEST_F(ProxyE2eTest, FailingHandlerGivesThe500PageAndTheNextRequestIsServed) {
  // A chat poll whose answer from the game cannot be read fails the chat handler.
  auto polls = std::make_shared<std::atomic<int>>(0);
  game_.route("/newchatmessages.php", [polls](const RecordedRequest&) {
    if ((*polls)++ > 0) return FakeResponse::json("{\"msgs\":[]}");
    FakeResponse broken;
    broken.raw = "not http at all\r\n\r\n";
    return broken;
  });
  game_.route("/main.php", FakeResponse::html("main"));
  startProxy();
  auto failed = get("/newchatmessages.php");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->head(), "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache");
  EXPECT_TRUE(
      failed->body().starts_with("Error:\n\nNetwork connection error while loading /newchatmessages.php (exception: "))
      << failed->body();
  auto nextChat = get("/newchatmessages.php");
  ASSERT_TRUE(nextChat);
  EXPECT_EQ(nextChat->status, 200);
  EXPECT_EQ(nextChat->body(), "{\"msgs\":[]}");
  auto nextPage = get("/main.php");
  ASSERT_TRUE(nextPage);
  EXPECT_EQ(nextPage->body(), "main");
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
  EXPECT_TRUE(waitUntilAlive(port_, 5s));
}

TEST_F(ProxyE2eTest, LeadingSlashesAreOne) {
  game_.route("/main.php", FakeResponse::html("main"));
  startProxy();
  auto answer = get("//main.php");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "main");
  // The handler got /main.php (the page worker writes what it hands over) and so did the game.
  EXPECT_TRUE(eventually([&] {
    return readFile(work() + "/logs/info/files-downloaded.txt").find("\"proxy:/main.php\"") != std::string::npos;
  })) << readFile(work() + "/logs/info/files-downloaded.txt");
  auto received = game_.requestsTo("/main.php");
  ASSERT_EQ(received.size(), 1u);
  // Game-server requests carry the absolute URI in their request line.
  EXPECT_EQ(received[0].target, game_.baseUri() + "/main.php");
  for (const auto& request : game_.requests()) EXPECT_FALSE(request.path.starts_with("//")) << request.target;
}

TEST_F(ProxyE2eTest, AbsoluteFormRequestNeverReachesAnotherHost) {
  FakeGameServer other;
  other.route("/secret.php", FakeResponse::html("other host"));
  game_.route("/secret.php", FakeResponse::html("game server"));
  startProxy();
  auto answer = get(other.baseUri() + "/secret.php?a=1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "game server");
  // The URI is reduced before anything reads it, the own pages' test included.
  auto test = get(other.baseUri() + "/tavix-test");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->body(), "Tavix is alive.");
  auto received = game_.requestsTo("/secret.php");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].query, "a=1");
  EXPECT_EQ(received[0].target, game_.baseUri() + "/secret.php?a=1");

  // Forms that leave something host-like behind once the scheme is gone: each stays a path on the
  // game server, and the browser's cookie goes nowhere else.
  const std::string otherAuthority = other.baseUri().substr(other.baseUri().find("//") + 2);
  const std::string targets[] = {"http:" + other.baseUri() + "/secret.php",
                                 "HTTP://" + otherAuthority + "/secret.php",
                                 "//" + otherAuthority + "/secret.php",
                                 "///" + otherAuthority + "/secret.php",
                                 "http:" + otherAuthority + "/secret.php",
                                 "/%2F%2F" + otherAuthority + "/secret.php"};
  for (const std::string& target : targets) {
    auto answer = get(target, "Cookie: PHPSESSID=abc123\r\n");
    EXPECT_TRUE(answer) << target;
  }
  EXPECT_EQ(other.connectionsAccepted(), 0u);
  EXPECT_TRUE(other.requests().empty());
  for (const auto& request : requestsWithCookie("PHPSESSID=abc123"))
    EXPECT_TRUE(request.target.starts_with(game_.baseUri() + "/")) << request.target;
  EXPECT_EQ(game_.requestsTo("/http://" + otherAuthority + "/secret.php").size(), 1u);
}

// Addresses as browsers send them, with bytes left unencoded that a URI may not hold there: each loads
// its page, the game gets the target with those bytes encoded, and the scripts get the values meant.
TEST_F(ProxyE2eTest, TargetsAsBrowsersSendThemLoadTheirPage) {
  for (const char* path : {"/a%7Cb%5Ec.php", "/a.php", "/main.php", "/s.php"})
    game_.route(path, FakeResponse::html("page"));
  startProxy();
  // The printer shows the request as the scripts see it: path, query, then the parameters (those of
  // the requested address, then those of the retrieved one, which here is the same).
  writeFile(work() + "/scripts/printer.lua", R"(return function(input)
  local shown = input.requestpath .. "\n" .. input.requestquery .. "\n"
  for _, p in ipairs(parse_request_param_string(input.raw_input_params)) do
    shown = shown .. p.key .. "=" .. p.value .. "\n"
  end
  return shown
end
)");
  struct Case {
    std::string target;    // as the browser sent it
    std::string received;  // path and query as the game received them
    std::string params;    // the parameters' pairs, one a line
  };
  const Case cases[] = {
      {"/a|b^c.php?x={1}|y^z`w\"q<r>", "/a%7Cb%5Ec.php?x=%7B1%7D%7Cy%5Ez%60w%22q%3Cr%3E", "x={1}|y^z`w\"q<r>\n"},
      {"/a.php?x=100%&y=%zz&z=%C3%A9", "/a.php?x=100%25&y=%25zz&z=%C3%A9", "x=100%\ny=%zz\nz=\xC3\xA9\n"},
      {"/main.php?a[]=1&a[]=2&b=[1]", "/main.php?a%5B%5D=1&a%5B%5D=2&b=%5B1%5D", "a[]=1\na[]=2\nb=[1]\n"},
      {"/main.php?q=a^b`c&u=\xC3\xA9", "/main.php?q=a%5Eb%60c&u=%C3%A9", "q=a^b`c\nu=\xC3\xA9\n"},
      // An absolute form is reduced to its path and query after the encoding, as any other.
      {"http://127.0.0.1:9/s.php?x={1}", "/s.php?x=%7B1%7D", "x={1}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    game_.clearRequests();
    auto answer = get(c.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    const std::size_t q = c.received.find('?');
    EXPECT_EQ(answer->body(), c.received.substr(0, q) + "\n" + c.received.substr(q) + "\n" + c.params + c.params);
    const auto received = game_.requestsTo(c.received.substr(0, q));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target, game_.baseUri() + c.received);
  }

  // A control byte still makes the request line unreadable.
  game_.clearRequests();
  auto refused = get("/main.php?a=\x01");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body(),
            "Error getting request from browser: ErrorParse \"parseRequestHead Request command line "
            "parse failure: GET /main.php?a=\\SOH HTTP/1.1\\r\\n\"");
  EXPECT_TRUE(game_.requestsTo("/main.php").empty());

  // A host part whose remains read as no path is answered as unreadable too, not left unanswered.
  for (const std::string target : {"http://h//a:b/x", "//[::1]/x"}) {
    SCOPED_TRACE(target);
    auto answer = get(target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body().starts_with("Error getting request from browser: ErrorParse \"parseRequestHead "
                                           "Request command line parse failure: "))
        << answer->body();
  }
  EXPECT_EQ(game_.requests().size(), 0u);
}

}  // namespace
}  // namespace tavix::test
