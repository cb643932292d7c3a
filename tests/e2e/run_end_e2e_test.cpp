// The end of a run loses nothing that was queued: pages loaded with a session right before the proxy
// is ended, by its shutdown page or by a signal, each have their page-load row, and the text logs hold
// the lines of the last page, including the status load behind it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/game_world.hpp"
#include "qel/util/sqlite.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

const std::string kDone = "INFO: Done! (main finished)";

// Passes every page through; /shutdown-key.php shows the run's shutdown key.
constexpr const char* kKeyPrinter = R"(return function(input)
  if input.requestpath == "/shutdown-key.php" then return get_shutdown_secret_key() end
  return input.text
end
)";

std::vector<std::string> requestedUrls(const GameWorld& world) {
  const std::string path = world.base() + "/logs/raw/" + std::string(kCharacter) + "-" + std::to_string(kAscension) +
                           ".ascension-log.sqlite3";
  if (!std::filesystem::exists(path)) return {};
  qel::util::Database db = qel::util::Database::open(path);
  std::vector<std::string> urls;
  for (const auto& row : qel::util::runDbQuery(db, "SELECT requestedurl FROM pageloads ORDER BY idx", {}))
    urls.push_back(row.at(0).valueOr("(null)"));
  return urls;
}

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TEST(RunEndE2e, EveryPageLoadedBeforeTheEndHasItsRowAndItsLogLines) {
  struct Way {
    std::string name;
    std::string lineBeforeDone;
    std::function<void(GameWorld&, const std::string& key)> end;
  };
  const std::vector<Way> ways = {
      {"shutdown page", "Shutting down.",
       [](GameWorld& world, const std::string& key) {
         auto closing = world.get("/tavix-shutdown?secretkey=" + key, /*loggedIn=*/false);
         ASSERT_TRUE(closing);
         ASSERT_NE(closing->body().find("Closing."), std::string::npos) << closing->body();
         // The accept loop sees the flag once one more connection has come (or before it waits again).
         (void)exchangeRaw(world.port, "GET /tavix-test HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
       }},
      {"interrupt", "mainError: user interrupt",
       [](GameWorld& world, const std::string&) { world.process().signal(SIGINT); }},
      {"terminate", "mainError: user interrupt",
       [](GameWorld& world, const std::string&) { world.process().signal(SIGTERM); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    GameWorld world;
    world.writeScript("printer.lua", kKeyPrinter);
    world.start();
    std::vector<std::string> loaded = {"/shutdown-key.php"};
    world.game.route("/shutdown-key.php", FakeResponse::html("page"));
    auto keyPage = world.get("/shutdown-key.php");
    ASSERT_TRUE(keyPage);
    const std::string key = keyPage->body();
    ASSERT_EQ(key.size(), 32u) << key;

    // Each page's row waits for the slow status load behind it: the last one is far from written
    // when the end comes.
    world.delayStatus(150ms);
    for (int n = 1; n <= 6; ++n) {
      const std::string target = "/main.php?n=" + std::to_string(n);
      auto answer = world.get(target);
      ASSERT_TRUE(answer) << target;
      ASSERT_EQ(answer->body(), gamePage("Main", "Welcome to the game.")) << target;
      loaded.push_back(target);
    }
    way.end(world, key);

    TavixProcess& tavix = world.process();
    ASSERT_EQ(tavix.waitForExit(), std::optional<int>(0)) << tavix.standardOutput() << tavix.standardError();
    const auto out = linesOf(tavix.standardOutput());
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], way.lineBeforeDone) << tavix.standardOutput();
    EXPECT_EQ(out.back(), kDone);
    EXPECT_FALSE(anyLineContains(out, "not written")) << tavix.standardOutput();

    EXPECT_EQ(requestedUrls(world), loaded);
    // The last page's steps and its status load, which came after its answer.
    const auto http = linesOf(readFile(world.work() + "/logs/info/http-log.txt"));
    EXPECT_EQ(countContaining(http, "/main.php?n="), 6u) << readFile(world.work() + "/logs/info/http-log.txt");
    ASSERT_FALSE(http.empty());
    EXPECT_NE(http.back().find("/api.php"), std::string::npos) << http.back();
    const auto timing = linesOf(readFile(world.work() + "/logs/info/timing-log.txt"));
    EXPECT_TRUE(anyLineContains(timing, "<] creating response for: /main.php?n=6 (")) << timing.back();
  }
}

}  // namespace
}  // namespace tavix::test
