// Twenty pages through the proxy (logged in and not, scripts that change the state and print, a redirect
// through the worker and one to another host, script errors, a guarded path, a logout): the four text logs
// and the page-load rows, with times, durations, ports and addresses normalised, must equal the recorded
// file tests/e2e/golden/pipeline_logs.txt line for line. A change to how the proxy works inside must not
// drop, add, reword or reorder a line.
//
// Each page waits until everything it set going has been logged (the game has seen exactly the page's
// requests, each has its HTTP-log line, its rows are written) before the next is asked for, so lines of
// two pages never race each other. What the program leaves unordered stays unordered here: rows of one
// page are compared as a sorted set.
//
// TAVIX_UPDATE_GOLDEN=1 rewrites the recorded file from this run instead of comparing (review the diff).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/game_world.hpp"
#include "qel/util/sqlite.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

// process-page.lua counts the visits of /second.php in the ascension's state (each change goes to the
// state's copy on the game server too), shows the count on every page, and breaks on one page.
constexpr const char* kProcessPage = R"(return function(input)
  if input.path == "/broken.php" then error("broken on purpose") end
  local seen = "?"
  if can_read_state() then
    seen = get_state("ascension", "second seen")
    if input.path == "/second.php" then
      seen = tostring((tonumber(seen) or 0) + 1)
      set_state("ascension", "second seen", seen)
    end
  end
  tavix_debug_print("processed " .. input.path .. " after " .. input.requestpath .. ", second seen: " .. seen)
  return input.text
end
)";

// The example's pass-through, with a page that is two pages and one whose interception fails.
constexpr const char* kIntercept = R"(return function(input)
  if input.requestpath == "/nopage.php" then error("no page for you") end
  if input.requestpath == "/two.php" then
    raw_submit_page("GET", "/second.php")
    return raw_submit_page("GET", "/main.php")
  end
  local params = parse_request_param_string(input.raw_input_params)
  if input.request_type == "POST" then
    return raw_submit_page("POST", input.requestpath, params)
  elseif input.requestquery ~= "" then
    return raw_submit_page("GET", input.requestpath, params)
  else
    return raw_submit_page("GET", input.requestpath)
  end
end
)";

constexpr const char* kAutomate = R"(return function(input)
  if input.path == "/tired.php" then error("too tired to automate") end
  tavix_debug_print("automated " .. input.path)
  return input.text
end
)";

struct PageCase {
  std::string method;  // GET or POST
  std::string target;
  std::string body;  // POST only
  bool loggedIn;
  std::vector<std::string> gameSees;  // "METHOD /path" in the order the game server gets them
  std::size_t rows;                   // page-load rows the page adds
};

const std::vector<PageCase>& pages() {
  static const std::vector<PageCase> cases = {
      // The session's first page loads the status before anything else.
      {"GET", "/main.php", "", true, {"GET /api.php", "GET /main.php", "GET /api.php"}, 1},
      {"GET", "/main.php?which=1", "", true, {"GET /main.php", "GET /api.php"}, 1},
      // A state change: the state's copy on the game server is fetched and stored (a POST, with its own
      // status load).
      {"POST", "/second.php", "action=look&x=a+b", true,
       {"POST /second.php", "GET /api.php", "GET /actionbar.php", "POST /actionbar.php", "GET /api.php"}, 1},
      // The game sends the character to the afterlife: the state is loaded a second time.
      {"GET", "/ascend.php", "", true, {"GET /ascend.php", "GET /api.php", "GET /afterlife.php", "GET /api.php"}, 1},
      {"GET", "/broken.php", "", true, {"GET /broken.php", "GET /api.php"}, 1},
      {"GET", "/nopage.php", "", true, {}, 0},
      {"GET", "/tired.php", "", true, {"GET /tired.php", "GET /api.php"}, 1},
      // Without the cookie: another session, whose status loads end on the login page; no rows.
      {"GET", "/main.php", "", false,
       {"GET /api.php", "GET /login.php", "GET /main.php", "GET /api.php", "GET /login.php"}, 0},
      {"POST", "/moved.php", "x=1", true,
       {"POST /moved.php", "GET /api.php", "GET /second.php", "GET /api.php", "GET /actionbar.php",
        "POST /actionbar.php", "GET /api.php"},
       1},
      // A redirect to another host is fetched there directly, outside the worker and the HTTP log.
      {"GET", "/away.php", "", true, {"GET /away.php", "GET /api.php"}, 1},
      {"GET", "/custom-logs?pwd=x", "", false, {"GET /custom-logs", "GET /api.php", "GET /login.php"}, 0},
      {"GET", "/main.php?q=%C3%A9", "", true, {"GET /main.php", "GET /api.php"}, 1},
      {"POST", "/second.php", "password=secret&name=%22q%22", true,
       {"POST /second.php", "GET /api.php", "GET /actionbar.php", "POST /actionbar.php", "GET /api.php"}, 1},
      {"GET", "/fight.php", "", true, {"GET /fight.php", "GET /api.php"}, 1},
      {"GET", "//main.php", "", true, {"GET /main.php", "GET /api.php"}, 1},
      // The state's copy on the game server is current already: nothing to store before the logout.
      {"GET", "/logout.php", "", true, {"GET /logout.php", "GET /api.php"}, 1},
      {"GET", "/two.php", "", true,
       {"GET /second.php", "GET /api.php", "GET /actionbar.php", "POST /actionbar.php", "GET /api.php",
        "GET /main.php", "GET /api.php"},
       2},
      {"GET", "/missing.php", "", true, {"GET /missing.php", "GET /api.php"}, 1},
      {"GET", "/main.php", "", true, {"GET /main.php", "GET /api.php"}, 1},
      {"GET", "/second.php?a=1&a=2", "", true,
       {"GET /second.php", "GET /api.php", "GET /actionbar.php", "POST /actionbar.php", "GET /api.php"}, 1},
  };
  return cases;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class Normaliser {
 public:
  Normaliser(int gamePort, int elsewherePort, int proxyPort)
      : ports_{{"127.0.0.1:" + std::to_string(gamePort), "127.0.0.1:GAME"},
               {"127.0.0.1:" + std::to_string(elsewherePort), "127.0.0.1:ELSEWHERE"},
               {"127.0.0.1:" + std::to_string(proxyPort), "127.0.0.1:PROXY"}} {}

  std::string operator()(std::string line) const {
    line = std::regex_replace(line, utcTime_, "TIME ");
    line = std::regex_replace(line, duration_, "$1MS$2");
    line = std::regex_replace(line, address_, "0xADDRESS");
    for (const auto& [from, to] : ports_) line = replaceAll(std::move(line), from, to);
    return line;
  }

 private:
  // The time column: the time, then the blanks that pad it.
  const std::regex utcTime_{R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? UTC *)"};
  // "(   12.3ms)" of a timed step's end, "[    0.4ms]" of HTTP and Lua lines.
  const std::regex duration_{R"(([\[(]) *-?\d+\.\dms([\])]))"};
  const std::regex address_{R"(0x[0-9a-fA-F]+)"};
  std::vector<std::pair<std::string, std::string>> ports_;
};

std::vector<std::string> fileLines(const std::string& path) {
  return std::filesystem::exists(path) ? linesOf(readFile(path)) : std::vector<std::string>{};
}

std::string pageLoadLogPath(const GameWorld& world) {
  return world.base() + "/logs/raw/" + std::string(kCharacter) + "-" + std::to_string(kAscension) +
         ".ascension-log.sqlite3";
}

// Every row of the page-load log, ordered by idx, each as one text without idx; absent while the writer
// holds the file. Read from a copy, so this reader never holds the lock the writer needs.
std::optional<std::vector<std::string>> pageLoadRows(const GameWorld& world) {
  const std::string path = pageLoadLogPath(world);
  if (!std::filesystem::exists(path)) return std::vector<std::string>{};
  const std::string copy = world.base() + "/golden-copy.sqlite3";
  try {
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    qel::util::Database db = qel::util::Database::open(copy);
    const auto rows = qel::util::runDbQuery(db,
                                            "SELECT statusbefore, statusafter, statebefore, stateafter, sessionid, "
                                            "requestedurl, parameters, retrievedurl, pagetext FROM pageloads "
                                            "ORDER BY idx",
                                            {});
    static const char* const kNames[] = {"statusbefore", "statusafter", "statebefore", "stateafter", "sessionid",
                                         "requestedurl", "parameters",   "retrievedurl", "pagetext"};
    std::vector<std::string> texts;
    for (const auto& row : rows) {
      std::string text = "row: time=TIME";
      for (std::size_t i = 0; i < row.size() && i < std::size(kNames); ++i) {
        const auto cell = row[i].value();
        text += std::string(" | ") + kNames[i] + "=" + (cell ? *cell : std::string("NULL"));
      }
      texts.push_back(std::move(text));
    }
    return texts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string requestText(const RecordedRequest& request) { return request.method + " " + request.path; }

TEST(GoldenLogsE2e, TwentyPagesLogExactlyAsRecorded) {
  GameWorld world;
  FakeGameServer elsewhere;
  world.writeScript("process-page.lua", kProcessPage);
  world.writeScript("intercept.lua", kIntercept);
  world.writeScript("automate.lua", kAutomate);
  world.game.route("/broken.php", FakeResponse::html(gamePage("Broken", "A page the script breaks on.")));
  world.game.route("/tired.php", FakeResponse::html(gamePage("Tired", "Nothing to automate.")));
  world.game.route("/moved.php", FakeResponse::redirect(302, "/second.php"));
  world.game.route("/away.php", FakeResponse::redirect(302, elsewhere.baseUri() + "/far.php"));
  world.game.route("/fight.php", FakeResponse::html(gamePage("Fight", "A monster.")));
  world.game.route("/custom-logs", FakeResponse::html(gamePage("Logs", "The game's own page.")));
  elsewhere.route("/far.php", FakeResponse::html(gamePage("Far", "Another host.")));
  TavixProcess& tavix = world.start();

  const Normaliser normalise(world.game.port(), elsewhere.port(), world.port);
  std::vector<std::string> rowLines;
  std::size_t seen = 0;
  std::size_t rowsSoFar = 0;
  for (const PageCase& page : pages()) {
    SCOPED_TRACE(page.method + " " + page.target + (page.loggedIn ? "" : " (not logged in)"));
    const auto answer = page.method == "POST" ? world.post(page.target, page.body, page.loggedIn)
                                              : world.get(page.target, page.loggedIn);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->raw;

    // Everything the page set going is done: the game saw its requests, each has its HTTP-log line.
    const std::size_t expectedRequests = seen + page.gameSees.size();
    std::vector<std::string> sees;
    const bool settled = eventually([&] {
      const auto requests = world.game.requests();
      sees.clear();
      for (std::size_t i = seen; i < requests.size(); ++i) sees.push_back(requestText(requests[i]));
      return sees == page.gameSees &&
             fileLines(world.work() + "/logs/info/http-log.txt").size() == expectedRequests;
    });
    ASSERT_TRUE(settled) << "the game saw " << ::testing::PrintToString(sees) << "\nhttp log:\n"
                         << readFile(world.work() + "/logs/info/http-log.txt") << tavix.standardOutput();
    seen = expectedRequests;

    std::vector<std::string> rows;
    ASSERT_TRUE(eventually([&] {
      auto all = pageLoadRows(world);
      if (!all) return false;
      rows = std::move(*all);
      return rows.size() == rowsSoFar + page.rows;
    })) << rows.size() << " rows\n"
        << tavix.standardOutput();
    // The rows of one page are written by threads of their own, in no promised order.
    std::vector<std::string> added(rows.begin() + static_cast<std::ptrdiff_t>(rowsSoFar), rows.end());
    std::sort(added.begin(), added.end());
    for (auto& row : added) rowLines.push_back(normalise(row));
    rowsSoFar = rows.size();
  }

  std::string actual;
  for (const char* name : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"}) {
    actual += std::string("== ") + name + "\n";
    for (const auto& line : fileLines(world.work() + "/logs/info/" + name)) actual += normalise(line) + "\n";
  }
  actual += "== pageloads\n";
  for (const auto& row : rowLines) actual += row + "\n";

  const std::string expectedPath = sourceDir() + "/tests/e2e/golden/pipeline_logs.txt";
  if (const char* update = std::getenv("TAVIX_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(sourceDir() + "/tests/e2e/golden");
    writeFile(expectedPath, actual);
    GTEST_SKIP() << "rewrote " << expectedPath;
  }
  ASSERT_TRUE(std::filesystem::exists(expectedPath)) << expectedPath;
  const std::vector<std::string> expected = linesOf(readFile(expectedPath));
  const std::vector<std::string> got = linesOf(actual);
  // The first difference, with its line number, rather than two walls of text.
  for (std::size_t i = 0; i < std::max(expected.size(), got.size()); ++i) {
    const std::string want = i < expected.size() ? expected[i] : "<end of the recorded file>";
    const std::string have = i < got.size() ? got[i] : "<end of this run's logs>";
    ASSERT_EQ(have, want) << "line " << i + 1 << " of " << expectedPath;
  }
}

}  // namespace
}  // namespace tavix::test
