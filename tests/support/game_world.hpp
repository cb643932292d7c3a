// A game to play through the proxy in end-to-end tests: a fake game server with a logged-in session
// (its cookie, /api.php status, pages with the message-box markers, the combat-bar document, an
// afterlife redirect), a working directory holding the example scripts, and the tavix program
// started against it on a port held for it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_game_server.hpp"
#include "support/local_client.hpp"
#include "support/temp_dir.hpp"
#include "support/tavix_process.hpp"

namespace tavix::test {

inline constexpr std::string_view kSessionCookie = "PHPSESSID=e2e-session-1";
inline constexpr std::string_view kCharacter = "Tester";
inline constexpr int kAscension = 3;  // the status says 2 ascensions completed
inline constexpr std::string_view kPwd = "0f1e2d3c";  // the status's form hash
// The game's /api.php answer for the session.
inline constexpr std::string_view kStatusAnswer =
    R"({"status":{"name":"Tester","turnsplayed":"1234","ascensions":"2","daysthisrun":"5","pwd":"0f1e2d3c"},)"
    R"("inventory":{"25":"3","1438":2}})";
// The example printer's mark.
inline constexpr std::string_view kPrinterMark = "<div id=\"tavix-mark\"";

// The game reads its session id as PHP does: the first PHPSESSID of the Cookie header is the session's.
bool hasSessionCookie(const RecordedRequest& request);

// The bot mode's login on `server`: the front page holds the challenge, and the login form is answered
// with a redirect that sets `cookie` ("NAME=VALUE").
void routeChallengeLogin(HttpTestServer& server, std::string_view challenge, std::string_view cookie);

// A game page in the usual layout: the main content table after the marker, then "</body></html>".
std::string gamePage(std::string_view title, std::string_view content);

// The game's routes on `server`: its /api.php status for the session's cookie (taking `statusDelay`, when
// given, for each answer), the login page it sends everyone else to, and the few pages of GameWorld's
// game. A GameWorld routes its own server so; a server of another kind (TLS) may play the same game.
void routeGame(HttpTestServer& server,
               std::shared_ptr<std::atomic<std::chrono::milliseconds>> statusDelay = nullptr);

class GameWorld {
 public:
  // The fake game server listens on `address`.
  explicit GameWorld(const std::string& address = "127.0.0.1");
  GameWorld(const GameWorld&) = delete;
  GameWorld& operator=(const GameWorld&) = delete;

  std::string work() const { return dir_.path() + "/work"; }
  std::string base() const { return dir_.path() + "/base"; }
  // Replaces scripts/<name> of the working directory.
  void writeScript(const std::string& name, const std::string& text) const;

  // The proxy's environment: its port, the fake game server, no browser, the base directory, the
  // outside addresses on loopback; then `extraEnvironment` over it.
  std::map<std::string, std::optional<std::string>> environment() const;
  std::map<std::string, std::optional<std::string>> extraEnvironment;
  // Starts the proxy (the built one, or `program`) and waits until it answers.
  TavixProcess& start(const std::string& program = {});
  TavixProcess& process() { return *process_; }

  // A browser request, with the session's cookie when `loggedIn`.
  std::optional<RawAnswer> get(std::string_view target, bool loggedIn = true) const;
  std::optional<RawAnswer> post(std::string_view target, std::string_view body, bool loggedIn = true) const;
  // A browser request with this Cookie header.
  std::optional<RawAnswer> getWithCookie(std::string_view target, std::string_view cookie) const;
  // A browser GET that must be answered: std::runtime_error when no answer comes.
  RawAnswer ask(std::string_view target, bool loggedIn = true) const;

  // logs/info/<name> of the working directory, once a line containing `text` has been written.
  std::vector<std::string> logLinesOnceWritten(const std::string& name, const std::string& text,
                                               std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // The paths the game server was asked for, in order.
  std::vector<std::string> requestedPaths() const;
  // Makes the game take this long for each /api.php answer from now on.
  void delayStatus(std::chrono::milliseconds delay) const { *statusDelay_ = delay; }

  FakeGameServer game;
  // The proxy's port, held for the world's whole life.
  const ReservedPort reservedPort;
  const int port = reservedPort.number();
  // TAVIX_DATAFILE_SOURCE; by default a closed local port, so nothing leaves this machine.
  std::string datafileSource = "http://127.0.0.1:9";

 private:
  TempDir dir_;
  std::optional<TavixProcess> process_;
  std::shared_ptr<std::atomic<std::chrono::milliseconds>> statusDelay_ =
      std::make_shared<std::atomic<std::chrono::milliseconds>>(std::chrono::milliseconds(0));
};

// One column of the rows of the character's page-load log, in row order, once there are at least
// `count` rows (read from a copy: the program's writer may hold the file a moment).
std::vector<std::string> loggedColumn(const GameWorld& world, const std::string& column, std::size_t count);

bool anyLineContains(const std::vector<std::string>& lines, std::string_view text);

}  // namespace tavix::test
