/*
 * Sets up a fake game with one logged-in session and runs the proxy under test against it.
 * Constructing a GameWorld prepares the directories and the game's routes; start() then launches
 * the program with an environment that points it at that game, and the request helpers talk to the
 * proxy's held port, so they need start() first to get an answer. Tests can look at the outcome
 * from three sides: the raw answers, the requests the game recorded, and the logs the program
 * writes, which are polled because they may appear later than the answer.
 */
#include "support/game_world.hpp"

#include "qel/util/sqlite.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tavix::test {

bool hasSessionCookie(const RecordedRequest& request) {
  // Takes what follows the first "=", so "PHPSESSID=e2e-session-1" gives "e2e-session-1". The view
  // stays valid because the constant has static storage.
  const std::string_view id = kSessionCookie.substr(kSessionCookie.find('=') + 1);
  return request.cookie("PHPSESSID") == id;
}

void routeChallengeLogin(HttpTestServer& server, std::string_view challenge, std::string_view cookie) {
  server.route("/", FakeResponse::html("<html><form action=login.php method=post><input type=hidden "
                                       "name=challenge value=\"" +
                                       std::string(challenge) + "\"></form></html>"));
  FakeResponse loggedIn = FakeResponse::redirect(302, "/main.php");
  loggedIn.headers.emplace_back("Set-Cookie", std::string(cookie) + "; path=/");
  server.route("/login.php", loggedIn);
}

// Title and content go in as they stand, without HTML escaping, so a caller can pass markup but
// has to escape plain text itself.
std::string gamePage(std::string_view title, std::string_view content) {
  return "<html><head><title>" + std::string(title) +
         "</title></head><body><div style='overflow: auto'><center><table><tr><td>" + std::string(content) +
         "</td></tr></table></center></div></body></html>";
}

void routeGame(HttpTestServer& server, std::shared_ptr<std::atomic<std::chrono::milliseconds>> statusDelay) {
  // Without the session's cookie the game sends everything to its login page.
  server.route("/api.php", [delay = std::move(statusDelay)](const RecordedRequest& request) {
    // The delay is read anew for each request, so a change through delayStatus() reaches the next
    // one. It comes before the cookie check, so the redirect to the login page is slowed as well.
    if (delay) std::this_thread::sleep_for(delay->load());
    return hasSessionCookie(request) ? FakeResponse::json(std::string(kStatusAnswer)) : FakeResponse::redirect(302, "/login.php");
  });
  server.route("/login.php", FakeResponse::html(gamePage("Login", "Please log in.")));
  server.route("/main.php", FakeResponse::html(gamePage("Main", "Welcome to the game.")));
  server.route("/second.php", FakeResponse::html(gamePage("Second", "The second page.")));
  server.route("/ascend.php", FakeResponse::redirect(302, "/afterlife.php"));
  server.route("/afterlife.php", FakeResponse::html(gamePage("Afterlife", "Valhalla.")));
  server.route("/logout.php", FakeResponse::html(gamePage("Bye", "Logged out.")));
  server.route("/actionbar.php", FakeResponse::json(R"({"pages":[]})"));
}

GameWorld::GameWorld(const std::string& address) : game(address) {
  std::filesystem::create_directories(work() + "/scripts");
  std::filesystem::create_directories(dir_.path() + "/output");
  std::filesystem::copy(sourceDir() + "/examples/scripts", work() + "/scripts",
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  // The route shares ownership of the delay, so a handler can still read it after the world has
  // dropped its own pointer.
  routeGame(game, statusDelay_);
}

void GameWorld::writeScript(const std::string& name, const std::string& text) const {
  writeFile(work() + "/scripts/" + name, text);
}

std::map<std::string, std::optional<std::string>> GameWorld::environment() const {
  // An absent value removes the variable from what the program inherits, so proxy settings in the
  // environment of the test run do not reach it.
  std::map<std::string, std::optional<std::string>> env{{"TAVIX_PORT", std::to_string(port)},
          {"TAVIX_SERVER", game.baseUri() + "/"},
          {"TAVIX_LAUNCH_BROWSER", "0"},
          {"TAVIX_DIRECTORY", base()},
          {"TAVIX_USE_PROXY_SERVER", std::nullopt},
          {"TAVIX_LISTEN_ADDRESS", std::nullopt},
          {"TAVIX_BOT_SERVER", game.baseUri()},
          {"TAVIX_DATAFILE_SOURCE", datafileSource},
          // Nothing leaves this machine: the log server is a closed local port.
          {"TAVIX_LOG_SERVER", "http://127.0.0.1:9"}};
  // insert_or_assign lets a test replace a default set above; with an absent value it unsets the
  // variable instead.
  for (const auto& [name, value] : extraEnvironment) env.insert_or_assign(name, value);
  return env;
}

TavixProcess& GameWorld::start(const std::string& program) {
  // A second start() destroys the earlier process first, which kills it if it still runs and
  // checks its error output before the new one truncates the same files. process_ is declared
  // after dir_, so it is also destroyed before the directory holding those files.
  process_.emplace(work(), dir_.path() + "/output", environment(), std::vector<std::string>{}, program);
  if (!process_->waitUntilServing(port)) {
    throw std::runtime_error("the proxy did not come up:\n" + process_->standardOutput() + process_->standardError());
  }
  return *process_;
}

std::optional<RawAnswer> GameWorld::get(std::string_view target, bool loggedIn) const {
  return getLocal(port, target, loggedIn ? "Cookie: " + std::string(kSessionCookie) + "\r\n" : "");
}

std::optional<RawAnswer> GameWorld::getWithCookie(std::string_view target, std::string_view cookie) const {
  return getLocal(port, target, "Cookie: " + std::string(cookie) + "\r\n");
}

RawAnswer GameWorld::ask(std::string_view target, bool loggedIn) const {
  std::optional<RawAnswer> answer = get(target, loggedIn);
  if (!answer) throw std::runtime_error("no answer for " + std::string(target));
  return *answer;
}

std::optional<RawAnswer> GameWorld::post(std::string_view target, std::string_view body, bool loggedIn) const {
  // Content-Length is the body's size in bytes, 7 for "a=1&b=2". The body is sent as given, so the
  // caller does any form encoding.
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n";
  if (loggedIn) request += "Cookie: " + std::string(kSessionCookie) + "\r\n";
  request += "\r\n" + std::string(body);
  return exchangeRaw(port, request);
}

std::vector<std::string> GameWorld::logLinesOnceWritten(const std::string& name, const std::string& text,
                                                        std::chrono::milliseconds deadline) const {
  const std::string path = work() + "/logs/info/" + name;
  std::vector<std::string> lines;
  eventually(
      [&] {
        // The whole file is read again on each try, and a file not created yet counts as empty.
        // When the deadline passes, the last lines read are returned without an error, so a caller
        // still has to check them for the text.
        lines = std::filesystem::exists(path) ? linesOf(readFile(path)) : std::vector<std::string>{};
        return anyLineContains(lines, text);
      },
      deadline);
  return lines;
}

std::vector<std::string> GameWorld::requestedPaths() const {
  std::vector<std::string> paths;
  for (const auto& request : game.requests()) paths.push_back(request.method + " " + request.path);
  return paths;
}

std::vector<std::string> loggedColumn(const GameWorld& world, const std::string& column, std::size_t count) {
  // With the session's constants this is logs/raw/Tester-3.ascension-log.sqlite3 below the base
  // directory.
  const std::string path = world.base() + "/logs/raw/" + std::string(kCharacter) + "-" + std::to_string(kAscension) +
                           ".ascension-log.sqlite3";
  const std::string copy = world.base() + "/pageloads-copy.sqlite3";
  std::vector<std::string> values;
  eventually([&] {
    if (!std::filesystem::exists(path)) return false;
    // A copy taken in the middle of a write may fail to open or lack the table; such an error
    // means trying again, not failing the test.
    try {
      std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
      qel::util::Database db = qel::util::Database::open(copy);
      // Drops the rows of an earlier try, which would otherwise be counted twice towards `count`.
      values.clear();
      for (const auto& row : qel::util::runDbQuery(db, "SELECT " + column + " FROM pageloads ORDER BY idx", {}))
        values.push_back(row.at(0).valueOr(""));
    } catch (const std::exception&) {
      return false;
    }
    return values.size() >= count;
  });
  // May hold fewer than `count` values when the wait ran out, so callers compare the size before
  // indexing.
  return values;
}

bool anyLineContains(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace tavix::test
