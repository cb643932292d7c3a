// The login relay end to end: the browser posts the game's login form to the tavix program, which
// sends it to the fake game server itself and hands the game's session cookie to the browser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/game_world.hpp"
#include "support/local_client.hpp"
#include "support/tls_test_server.hpp"

namespace tavix::test {
namespace {

// Secrets of the login forms: none may show in any output of the program.
const std::string kPassword = "hunter2-secret-password";
const std::string kResponse = "c0ffee-secret-response";
const std::string kChallengeForm = "loginname=Tester&password=&challenge=abc123&response=" + kResponse;

const std::string kLoginBody = "<html><body>You are logged in.</body></html>";

// The game's answer to a login: a redirect with the session cookie between other headers.
FakeResponse loginAnswer(int status = 302) {
  FakeResponse answer;
  answer.status = status;
  answer.reason = status == 302 ? "Found" : "OK";
  answer.headers = {{"Set-Cookie", std::string(kSessionCookie) + "; path=/"},
                    {"X-Game", "secret-header"},
                    {"Location", "/main.php"},
                    {"Content-Type", "text/html"},
                    {"Set-Cookie", "b=2; HttpOnly"}};
  answer.body = kLoginBody;
  return answer;
}

// True when the file lock could be taken (and is let go at once); false while another holds it.
bool lockFreeNow(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // lets the lock go
  return taken;
}

// The lines of `out` from the first that equals `first`.
std::vector<std::string> linesFrom(const std::string& out, const std::string& first) {
  const auto lines = linesOf(out);
  const auto start = std::find(lines.begin(), lines.end(), first);
  return {start, lines.end()};
}

// True when `expected` appear in `lines` in this order (other lines may come between).
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  auto at = lines.begin();
  for (const auto& line : expected) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

// Every file under the directory, read whole, with its path.
std::vector<std::pair<std::string, std::string>> filesUnder(const std::string& directory) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
    if (entry.is_regular_file()) files.emplace_back(entry.path().string(), readFile(entry.path().string()));
  return files;
}

class LoginRelayE2e : public ::testing::Test {
 protected:
  // The login forms the game received (a status load without session also ends on /login.php).
  std::vector<RecordedRequest> loginsReceived() const {
    std::vector<RecordedRequest> posts;
    for (auto& request : world.game.requestsTo("/login.php"))
      if (request.method == "POST") posts.push_back(std::move(request));
    return posts;
  }

  RawAnswer postLogin(const std::string& body, bool withCookie = false) {
    auto answer = world.post("/login.php", body, withCookie);
    if (!answer) throw std::runtime_error("no answer to the login");
    return *answer;
  }

  GameWorld world;
};

TEST_F(LoginRelayE2e, ChallengeResponseLoginTravelsPlainAndRelaysTheCookieHeaders) {
  world.game.route("/login.php", loginAnswer());
  TavixProcess& tavix = world.start();

  // The browser's old cookie is not sent along.
  const RawAnswer answer = postLogin(kChallengeForm, /*withCookie=*/true);
  EXPECT_EQ(answer.head(), "HTTP/1.1 302 \r\nSet-Cookie: " + std::string(kSessionCookie) +
                               "; path=/\r\nLocation: /main.php\r\nSet-Cookie: b=2; HttpOnly\r\n"
                               "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache");
  EXPECT_EQ(answer.body(), kLoginBody);

  const auto logins = loginsReceived();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].target, world.game.baseUri() + "/login.php");
  EXPECT_EQ(logins[0].body, kChallengeForm);
  EXPECT_EQ(logins[0].header("Cookie"), std::nullopt);
  EXPECT_NE(logins[0].header("User-Agent").value_or("").find("tavix/"), std::string::npos);

  // After the login: the status with the new cookie (both values), then the state copy.
  const auto paths = world.requestedPaths();
  const auto login = std::find(paths.begin(), paths.end(), "POST /login.php");
  ASSERT_NE(login, paths.end());
  EXPECT_TRUE(inOrder({login, paths.end()}, {"GET /api.php", "GET /actionbar.php"}));
  const auto statuses = world.game.requestsTo("/api.php");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().header("Cookie"), std::string(kSessionCookie) + "; b=2");
  EXPECT_EQ(world.game.requestsTo("/actionbar.php").back().query,
            "action=fetch&for=tavix+3.9-2-devidevo+by+Ostrik&format=json");

  EXPECT_TRUE(tavix.waitForLine("DEBUG login.php contents: " + kLoginBody));
  const auto lines = linesFrom(tavix.standardOutput(), "Logging in...");
  EXPECT_TRUE(inOrder(lines,
                      {
                          "Logging in...",
                          "DEBUG: Login requested \"/login.php\", got \"/login.php\"",
                          "  hdrs: [(\"Set-Cookie\",\"PHPSESSID=********; path=/\"),"
                          "(\"Location\",\"/main.php\"),(\"Set-Cookie\",\"b=********; HttpOnly\")]",
                          "  old_cookie = Just \"PHPSESSID=********\"",
                          "  new_cookie = Just \"PHPSESSID=********; b=********\"",
                          "INFO: login.php -> getting server state",
                          "INFO: Logging in as Tester (ascension 3)",
                          "INFO: settings loaded: nothing",
                          "DEBUG login.php contents: " + kLoginBody,
                      }))
      << tavix.standardOutput();

  // The next page of the browser, with the new cookie, runs with the state loaded.
  auto next = world.getWithCookie("/main.php", std::string(kSessionCookie) + "; b=2");
  ASSERT_TRUE(next);
  EXPECT_NE(next->body().find(kPrinterMark), std::string::npos);
}

// A PHP login that gives the session a new id answers with the dropped id first, then the new one;
// the game reads the first id of the Cookie header, as PHP does.
TEST_F(LoginRelayE2e, ALoginThatRenewsTheSessionIdGoesOnWithTheNewId) {
  FakeResponse renewed = loginAnswer();
  renewed.headers = {{"Set-Cookie", "PHPSESSID=dropped-id; path=/"},
                     {"Set-Cookie", std::string(kSessionCookie) + "; path=/; HttpOnly"},
                     {"Location", "/main.php"}};
  world.game.route("/login.php", renewed);
  TavixProcess& tavix = world.start();

  const RawAnswer answer = postLogin(kChallengeForm);
  // Both headers reach the browser as the game sent them; its cookie store keeps the last.
  EXPECT_EQ(answer.head(),
            "HTTP/1.1 302 \r\nSet-Cookie: PHPSESSID=dropped-id; path=/\r\nSet-Cookie: " + std::string(kSessionCookie) +
                "; path=/; HttpOnly\r\nLocation: /main.php\r\n"
                "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache");
  EXPECT_EQ(answer.body(), kLoginBody);

  // What the relay sent after the login carries the new id alone.
  const auto paths = world.requestedPaths();
  const auto login = std::find(paths.begin(), paths.end(), "POST /login.php");
  ASSERT_NE(login, paths.end());
  EXPECT_TRUE(inOrder({login, paths.end()}, {"GET /api.php", "GET /actionbar.php"}));
  const auto statuses = world.game.requestsTo("/api.php");
  const auto copies = world.game.requestsTo("/actionbar.php");
  ASSERT_FALSE(statuses.empty());
  ASSERT_FALSE(copies.empty());
  EXPECT_EQ(statuses.back().header("Cookie"), std::string(kSessionCookie));
  EXPECT_EQ(copies.back().header("Cookie"), std::string(kSessionCookie));

  EXPECT_TRUE(tavix.waitForLine("DEBUG login.php contents: " + kLoginBody)) << tavix.standardOutput();
  const std::string out = tavix.standardOutput();
  EXPECT_TRUE(
      inOrder(linesOf(out), {"  new_cookie = Just \"PHPSESSID=********\"", "INFO: Logging in as Tester (ascension 3)"}))
      << out;
  EXPECT_EQ(out.find("Failed to log in"), std::string::npos) << out;
}

TEST_F(LoginRelayE2e, TheGamesAnswerDecidesWhatTheBrowserGets) {
  TavixProcess& tavix = world.start();
  struct Case {
    std::string name;
    FakeResponse game;
    int status;            // of the answer to the browser
    std::string head;      // its headers after the status line
    bool printed;          // the body passed printer.lua
    std::string gameText;  // in the body
    std::string console;   // a line the program printed
  };
  FakeResponse noCookie = FakeResponse::html("<html><body>Wrong password.</body></html>");
  noCookie.headers = {{"Location", "/login.php?bad=1"}, {"X-Game", "1"}};
  FakeResponse onlyCookie = FakeResponse::html(kLoginBody);
  onlyCookie.headers = {{"Set-Cookie", std::string(kSessionCookie)}};
  // The status load with a cookie the game does not know ends on its login page.
  FakeResponse unknownSession = loginAnswer();
  unknownSession.headers = {{"Set-Cookie", "PHPSESSID=unknown; path=/"}, {"Location", "/main.php"}};
  const std::string defaults = "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache";
  const Case cases[] = {
      {"a 200 with a cookie still redirects", onlyCookie, 302,
       "Set-Cookie: " + std::string(kSessionCookie) + "\r\n" + defaults, false, kLoginBody,
       "INFO: Logging in as Tester (ascension 3)"},
      {"no cookie shows the game's page through the printer", noCookie, 200,
       "Location: /login.php?bad=1\r\n" + defaults, true, "Wrong password.", "Error: No cookie from logging in!"},
      {"a failure after the cookie gives the game's page", unknownSession, 200,
       "Set-Cookie: PHPSESSID=unknown; path=/\r\nLocation: /main.php\r\n" + defaults, false, kLoginBody,
       "Error: Failed to log in. Exception: Not logged in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The login form gets the case's answer; a status load that ends on the login page, its page.
    world.game.route("/login.php", [game = c.game](const RecordedRequest& request) {
      return request.method == "POST" ? game : FakeResponse::html(gamePage("Login", "Please log in."));
    });
    const RawAnswer answer = postLogin(kChallengeForm);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.head(), "HTTP/1.1 " + std::to_string(c.status) + " \r\n" + c.head);
    EXPECT_EQ(answer.body().find(kPrinterMark) != std::string::npos, c.printed) << answer.body();
    EXPECT_NE(answer.body().find(c.gameText), std::string::npos) << answer.body();
    EXPECT_TRUE(tavix.waitForLine(c.console)) << tavix.standardOutput();
  }
  EXPECT_TRUE(inOrder(linesOf(tavix.standardOutput()),
                      {"Error: No cookie from logging in!", "  headers: [(\"Location\",\"/login.php?bad=1\")]",
                       "  url: " + world.game.baseUri() + "/login.php"}))
      << tavix.standardOutput();
}

TEST_F(LoginRelayE2e, LoginLoadsTheServerCopyAndCompressesOldLogs) {
  world.game.route("/login.php", loginAnswer());
  world.game.route("/actionbar.php",
                   FakeResponse::json(R"({"pages":[],"tavix state":{"character":{"name":"Tester","state":)"
                                      R"("fromList [(\"color\",\"blue\")]"},)"
                                      R"("ascension":{"ascension":"2","state":"fromList []"},)"
                                      R"("timestamp":{"turnsplayed":"1300"}}})"));
  // Logs of earlier ascensions, and one of the current ascension that stays as it is.
  const std::string raw = world.base() + "/logs/raw/";
  std::filesystem::create_directories(raw);
  for (int ascension = 1; ascension <= 3; ++ascension)
    writeFile(raw + "Tester-" + std::to_string(ascension) + ".ascension-log.sqlite3",
              "log of ascension " + std::to_string(ascension));
  TavixProcess& tavix = world.start();

  EXPECT_EQ(postLogin(kChallengeForm).status, 302);
  EXPECT_TRUE(tavix.waitForLine("INFO: settings loaded: [\"character\"]")) << tavix.standardOutput();
  for (int ascension = 1; ascension <= 2; ++ascension) {
    const std::string plain = raw + "Tester-" + std::to_string(ascension) + ".ascension-log.sqlite3";
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(plain); })) << plain;
    EXPECT_TRUE(std::filesystem::exists(plain + ".bz2")) << plain;
  }
  // The compression holds the character's lock until it has gone through every log it takes: once
  // the lock is free, it is over.
  EXPECT_TRUE(eventually([&] { return lockFreeNow(raw + "Tester.compress-lock"); }));
  EXPECT_TRUE(std::filesystem::exists(raw + "Tester-3.ascension-log.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists(raw + "Tester-3.ascension-log.sqlite3.bz2"));

  // The copy's character state is the character's state now.
  world.writeScript("printer.lua", "return function(input) return 'color=' .. get_state('character', 'color') end\n");
  auto page = world.get("/main.php");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body(), "color=blue");
}

TEST_F(LoginRelayE2e, ThroughTheUpstreamProxyAndWithoutSecretsInAnyOutput) {
  world.game.route("/login.php", loginAnswer());
  // The fake game answers as the upstream proxy, reading the absolute target as its own path; the
  // game server's own address is a closed port, so what arrives came through the proxy.
  const ReservedPort closedPort;
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort.number());
  world.extraEnvironment["TAVIX_USE_PROXY_SERVER"] = "127.0.0.1:" + std::to_string(world.game.port());
  world.extraEnvironment["TAVIX_SERVER"] = closed + "/";
  TavixProcess& tavix = world.start();

  EXPECT_EQ(postLogin(kChallengeForm).status, 302);
  const auto logins = loginsReceived();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].target, closed + "/login.php");
  EXPECT_EQ(logins[0].body, kChallengeForm);
  EXPECT_TRUE(tavix.waitForLine("DEBUG login.php contents: " + kLoginBody));

  // A page after the login writes its row, so every database and log has had its say.
  ASSERT_TRUE(world.getWithCookie("/main.php", std::string(kSessionCookie)));
  world.logLinesOnceWritten("files-downloaded.txt", "proxy:/main.php");
  const auto downloaded = world.logLinesOnceWritten("files-downloaded.txt", "proxy:/login.php");
  EXPECT_TRUE(anyLineContains(downloaded, "(\"response\",\"********\")")) << downloaded.front();
  std::vector<std::pair<std::string, std::string>> outputs = {{"stdout", tavix.standardOutput()},
                                                              {"stderr", tavix.standardError()}};
  for (auto& file : filesUnder(world.work() + "/logs")) outputs.push_back(std::move(file));
  for (auto& file : filesUnder(world.base())) outputs.push_back(std::move(file));
  for (const auto& [where, text] : outputs) {
    EXPECT_EQ(text.find(kResponse), std::string::npos) << where;
    EXPECT_EQ(text.find("e2e-session-1"), std::string::npos) << where;
  }
}

// The login that carries the password: the fake game on an address of the test's own (plain requests
// reach it as the upstream proxy; the game server's own port there is closed), the TLS server on port
// 443 of that address with a certificate of the test's CA.
class LoginOverTlsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    world.extraEnvironment["TAVIX_SERVER"] = server;
    world.extraEnvironment["TAVIX_USE_PROXY_SERVER"] = address + ":" + std::to_string(world.game.port());
    world.extraEnvironment["SSL_CERT_FILE"] = ca.caFile();
    tls.route("/login.php", loginAnswer());
  }

  const LoopbackBinding https{443};
  const std::string address = https.address();
  const ReservedPort closedPort;
  const std::string server = "http://" + address + ":" + std::to_string(closedPort.number()) + "/";
  TestCa ca{address, address};
  TlsTestServer tls{ca, TlsOptions{.hostName = address, .binding = https}};
  GameWorld world{address};
};

TEST_F(LoginOverTlsE2e, APasswordOrNoPasswordFieldGoesStraightToPort443) {
  TavixProcess& tavix = world.start();
  // The first "password" field decides: an empty one after it makes no challenge response.
  const std::string forms[] = {"loginname=Tester&password=" + kPassword, "loginname=Tester&secure=1",
                               "loginname=Tester&password=" + kPassword + "&password="};
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    tls.clearRequests();
    world.game.clearRequests();
    auto answer = world.post("/login.php", form, /*loggedIn=*/true);
    ASSERT_TRUE(answer);
    // Over TLS the answer's Location is not kept: the browser gets the cookie and stays.
    EXPECT_EQ(answer->head(), "HTTP/1.1 302 \r\nSet-Cookie: " + std::string(kSessionCookie) +
                                  "; path=/\r\nSet-Cookie: b=2; HttpOnly\r\n"
                                  "Content-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache");
    EXPECT_EQ(answer->body(), kLoginBody);

    const auto logins = tls.requests();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].method, "POST");
    EXPECT_EQ(logins[0].path, "/login.php");
    EXPECT_EQ(logins[0].body, form);
    EXPECT_EQ(logins[0].header("Host"), address);
    EXPECT_EQ(logins[0].header("Cookie"), std::nullopt);
    // Nothing of the login went through the upstream proxy; the new session's status did.
    for (const auto& request : world.game.requestsTo("/login.php")) EXPECT_EQ(request.method, "GET");
    const auto statuses = world.game.requestsTo("/api.php");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().header("Cookie"), std::string(kSessionCookie) + "; b=2");
  }
  EXPECT_TRUE(inOrder(linesOf(tavix.standardOutput()),
                      {"Logging in over https...", "DEBUG: Login requested \"/login.php\", got \"/login.php\"",
                       "  hdrs: [(\"Set-Cookie\",\"PHPSESSID=********; path=/\"),"
                       "(\"Set-Cookie\",\"b=********; HttpOnly\")]",
                       "INFO: Logging in as Tester (ascension 3)", "Logging in over https..."}))
      << tavix.standardOutput();

  // No password anywhere: console, text logs, databases.
  world.logLinesOnceWritten("files-downloaded.txt", "proxy:/login.php");
  const auto downloaded = world.logLinesOnceWritten("files-downloaded.txt", "(\"secure\",\"1\")");
  EXPECT_TRUE(anyLineContains(downloaded, "(\"password\",\"********\")"));
  std::vector<std::pair<std::string, std::string>> outputs = {{"stdout", tavix.standardOutput()},
                                                              {"stderr", tavix.standardError()}};
  for (auto& file : filesUnder(world.work() + "/logs")) outputs.push_back(std::move(file));
  for (auto& file : filesUnder(world.base())) outputs.push_back(std::move(file));
  for (const auto& [where, text] : outputs) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << where;
    EXPECT_EQ(text.find("e2e-session-1"), std::string::npos) << where;
  }
}

TEST_F(LoginOverTlsE2e, AServerTheCaDoesNotVouchForGetsNoPassword) {
  TestCa other{address, address};
  world.extraEnvironment["SSL_CERT_FILE"] = other.caFile();
  world.start();
  auto answer = world.post("/login.php", "loginname=Tester&password=" + kPassword, /*loggedIn=*/false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_TRUE(answer->body().starts_with("Error:\n\n")) << answer->body();
  EXPECT_TRUE(tls.requests().empty());
  for (const auto& request : world.game.requestsTo("/login.php")) EXPECT_EQ(request.method, "GET");
}

}  // namespace
}  // namespace tavix::test
